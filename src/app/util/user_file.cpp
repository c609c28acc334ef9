/*
 * Builds a file's identity from stat data and compares identities in steps of growing strictness:
 * device and inode, then size and modification time, then change time. openUserFile takes the
 * identity from the descriptor it just opened, so the two always belong together, while identityOf
 * and sameFileAt describe whatever the name leads to at that moment.
 */
#include "app/util/user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kivo::util {
namespace {

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

bool FileIdentity::sameContent(const FileIdentity& other) const {
  return sameFile(other) && size == other.size && mtime == other.mtime;
}

bool FileIdentity::unchanged(const FileIdentity& other) const {
  return sameContent(other) && ctime == other.ctime;
}

Result<FileIdentity> identityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, SysError("stat", path, errno)};
  return {FileIdentity::of(st), {}};
}

bool sameFileAt(const std::string& a, const std::string& b) {
  Result<FileIdentity> ia = identityOf(a), ib = identityOf(b);
  // Two names that both fail to stat do not count as one file.
  return !ia.err && !ib.err && ia.out.sameFile(ib.out);
}

Result<OpenedFile> openUserFile(const std::string& path) {
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd) return {{}, SysError("open", path, errno)};
  struct stat st;
  if (::fstat(file.fd.get(), &st) != 0) return {{}, SysError("stat", path, errno)};
  file.identity = FileIdentity::of(st);
  file.mode = st.st_mode;
  if (!S_ISREG(st.st_mode)) return {std::move(file), Errorf("{} is not a regular file", path)};
  return {std::move(file), {}};
}

std::string readHead(int fd, size_t size) {
  std::string head(size, '\0');
  ssize_t n;
  // pread leaves the descriptor's own offset alone; a failed read ends as an empty string, a
  // 5-byte file as 5 bytes.
  do n = ::pread(fd, head.data(), size, 0);
  while (n < 0 && errno == EINTR);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  // Given a null buffer, getcwd allocates the result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return path;
  return std::string(cwd.get()) + "/" + path;
}

}  // namespace kivo::util
