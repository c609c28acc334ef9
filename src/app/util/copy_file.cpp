#include "app/util/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/util/file_io.hpp"
#include "app/util/path.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {
namespace {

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

// Copies everything from the current offset of `from` to `to`; the names only go into errors.
Error copyContent(int from, const std::string& fromName, int to, const std::string& toName) {
  std::array<char, 128 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", fromName, errno);
    if (Error err = writeAll(to, {buffer.data(), static_cast<size_t>(n)}, toName)) return err;
  }
}

// A fresh copy (with dst's folder made) is flushed to disk; a scratch file is flushed by its commit.
enum class Target { Fresh, Scratch };

Result<mode_t> copy(const std::string& src, const std::string& dst, Target target) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {0, SysError("open", src, errno)};
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return {0, SysError("stat", src, errno)};
  const bool fresh = target == Target::Fresh;
  if (fresh)
    if (Error err = ensureFolderOf(dst)) return {0, err};
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CLOEXEC | (fresh ? O_CREAT | O_TRUNC : 0), 0777));
  if (!out) return {0, SysError("open", dst, errno)};
  if (Error err = copyContent(in.get(), src, out.get(), dst)) return {0, err};
  if (fresh && ::fsync(out.get()) != 0) return {0, SysError("sync", dst, errno)};
  if (out.close() != 0) return {0, SysError("close", dst, errno)};
  return {st.st_mode, {}};
}

// Reserves the blocks of dst's first size bytes without changing its size. Not every file
// system can; that is no failure.
Error reserveSpace(int fd, int64_t size, const std::string& name) {
  if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return {};
  if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return SysError("reserve space for", name, errno);
}

}  // namespace

Error CopyFile(const std::string& src, const std::string& dst) { return copy(src, dst, Target::Fresh).err; }

Result<mode_t> copyIntoFile(const std::string& src, const std::string& dst) {
  return copy(src, dst, Target::Scratch);
}

Error copyOpenFileInto(int src, const std::string& srcName, const std::string& dst) {
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CLOEXEC));
  if (!out) return SysError("open", dst, errno);
  if (Error err = copyContent(src, srcName, out.get(), dst)) return err;
  if (out.close() != 0) return SysError("close", dst, errno);
  return {};
}

Result<FileIdentity> overwriteInPlace(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {{}, SysError("open", src, errno)};
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return {{}, SysError("stat", src, errno)};
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!out) return {{}, SysError("open", dst, errno)};
  if (Error err = reserveSpace(out.get(), st.st_size, dst)) return {{}, err};
  if (Error err = copyContent(in.get(), src, out.get(), dst)) return {{}, err};
  if (::ftruncate(out.get(), st.st_size) != 0) return {{}, SysError("truncate", dst, errno)};
  if (::fsync(out.get()) != 0) return {{}, SysError("sync", dst, errno)};
  struct stat written;
  if (::fstat(out.get(), &written) != 0) return {{}, SysError("stat", dst, errno)};
  if (out.close() != 0) return {{}, SysError("close", dst, errno)};
  return {FileIdentity::of(written), {}};
}

}  // namespace kivo::util
