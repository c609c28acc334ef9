// One line per handled request on standard output, with the errors the handler recorded.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace kivo::web {

struct AccessRecord {
  std::time_t end;  // when the handling finished
  std::chrono::nanoseconds took;
  int status;
  std::string client;
  std::string method;
  std::string path;  // the decoded path that was routed
  std::vector<std::string> errors;
};

// Durations as "1.234567ms", "15µs", "2.5s", "1m3.2s".
std::string formatDuration(std::chrono::nanoseconds d);

// The line and its "Error #01: …" lines, newline-terminated; colours only when asked for.
// Control characters of the path are written as %XX.
std::string formatAccessLine(const AccessRecord& r, bool colour);

void writeAccessLine(const AccessRecord& r);

// Local time as "2019/03/07 - 09:15:42".
std::string formatLocalTime(std::time_t t);

}  // namespace kivo::web
