// Catches what the process writes on its standard output (the log) for the length of a scope.
#pragma once

#include <string>
#include <vector>

namespace kivo::testing {

class LogCapture {
 public:
  LogCapture();  // from here on, standard output goes to a private file
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();  // gives standard output back

  // The lines written so far, colour sequences removed, without their newlines.
  std::vector<std::string> lines() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

// The text without its ANSI colour sequences.
std::string withoutColours(const std::string& text);

// How many times needle appears in text (a log, an answer), overlapping ones included.
size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace kivo::testing
