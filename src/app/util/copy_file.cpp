#include "app/util/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/util/path.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {
namespace {

Error writeAll(int fd, const char* data, size_t size, const std::string& name) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", name, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Only a missing folder is made; any other trouble with it shows up when dst is opened.
Error ensureFolderOf(const std::string& dst) {
  std::string dir = dirName(dst);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  return {};
}

}  // namespace

Error copyContent(int from, const std::string& fromName, int to, const std::string& toName) {
  std::array<char, 128 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", fromName, errno);
    if (Error err = writeAll(to, buffer.data(), static_cast<size_t>(n), toName)) return err;
  }
}

Error CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", src, errno);
  if (Error err = ensureFolderOf(dst)) return err;
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (!out) return SysError("open", dst, errno);
  if (Error err = copyContent(in.get(), src, out.get(), dst)) return err;
  if (::fsync(out.get()) != 0) return SysError("sync", dst, errno);
  return {};
}

}  // namespace kivo::util
