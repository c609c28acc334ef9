/*
 * Points descriptor 1 at an unnamed temporary file and puts the saved original back on
 * destruction. Flushing stdout at each switch keeps buffered text on the side where it was
 * written, and lines() flushes too before it reads.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace kivo::testing {

LogCapture::LogCapture() {
  std::fflush(stdout);
  file_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Asks for a descriptor of at least 3, so the copy cannot take a closed standard stream's place.
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0)
    throw std::runtime_error("cannot capture standard output");
}

LogCapture::~LogCapture() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::vector<std::string> LogCapture::lines() const {
  std::fflush(stdout);
  std::string text;
  char buffer[65536];
  off_t at = 0;
  // Descriptor 1 shares this file's offset, so a plain read would move the place where the next
  // output is written. pread leaves it alone.
  for (ssize_t n; (n = ::pread(file_, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
  std::vector<std::string> out;
  text = withoutColours(text);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // Keeps a last line that has no newline yet; "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string withoutColours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find('m', i);
      if (end != std::string::npos) {
        // The loop's increment then skips the 'm' itself.
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace kivo::testing
