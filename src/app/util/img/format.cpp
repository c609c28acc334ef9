#include "app/util/img/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/util/error.hpp"
#include "app/util/log.hpp"

namespace kivo::img {

std::string DetectBytesFormat(std::string_view chunk) {
  if (chunk.size() < 4) return "";
  chunk = chunk.substr(0, 4);
  if (chunk == std::string_view("\x89PNG", 4)) return std::string(kPng);
  if (chunk.substr(0, 2) == "\xFF\xD8") return std::string(kJpg);
  if (chunk == "GIF8") return std::string(kGif);
  if (chunk.substr(0, 2) == "BM") return std::string(kBmp);
  return "";
}

std::string DetectFileFormat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::warn("!!!DetectFileFormat {}", SysError("open", path, errno));
    return "";
  }
  char head[4];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 4) return "";
  return DetectBytesFormat(std::string_view(head, 4));
}

}  // namespace kivo::img
