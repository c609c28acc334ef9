/*
 * Loops over read and write until the whole content has passed, since one call may move fewer
 * bytes than asked. Calls interrupted by a signal are repeated; other failures become Errors
 * naming the file.
 */
#include "app/util/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/util/unique_fd.hpp"

namespace kivo::util {

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, SysError("open", path, errno)};
  std::string content;
  struct stat st;
  // The size is only a hint for the reservation; files under /proc commonly report 0 and are still
  // read to their end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) return {std::move(content), {}};
    if (n > 0) content.append(buffer.data(), static_cast<size_t>(n));
    else if (errno != EINTR) return {{}, SysError("read", path, errno)};
  }
}

Error writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", name, errno);
    // A write that takes nothing sets no errno and could repeat forever, so it is reported as EIO.
    if (n == 0) return SysError("write", name, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return SysError("open", path, errno);
  if (Error err = writeAll(fd.get(), data, path)) return err;
  if (fd.close() != 0) return SysError("close", path, errno);
  return {};
}

}  // namespace kivo::util
