#include "app/util/file_attributes.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/util/file_io.hpp"
#include "app/util/path.hpp"

namespace kivo::util {
namespace {

struct Read {
  std::string bytes;
  int errnum = 0;
};

// Sizes, then reads; a list that grew in between (ERANGE) is read again.
template <typename Call>
Read sizedRead(Call call) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return {{}, errno};
    std::string buffer(static_cast<size_t>(size), '\0');
    ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<size_t>(got));
      return {std::move(buffer), 0};
    }
    if (errno != ERANGE) return {{}, errno};
  }
  return {{}, ERANGE};
}

Error copyExtendedAttributes(int from, int to, const std::string& toName) {
  Read names = sizedRead([from](char* b, size_t n) { return ::flistxattr(from, b, n); });
  if (names.errnum == ENOTSUP) return {};  // a file system without them
  if (names.errnum) return SysError("listxattr of the file replaced by", toName, names.errnum);
  for (size_t at = 0; at < names.bytes.size();) {
    std::string name(names.bytes.c_str() + at);
    at += name.size() + 1;
    Read value =
        sizedRead([from, &name](char* b, size_t n) { return ::fgetxattr(from, name.c_str(), b, n); });
    if (value.errnum == ENODATA) continue;  // removed meanwhile
    if (value.errnum) return SysError("getxattr " + name + " of the file replaced by", toName, value.errnum);
    if (::fsetxattr(to, name.c_str(), value.bytes.data(), value.bytes.size(), 0) != 0)
      return SysError("setxattr " + name, toName, errno);
  }
  return {};
}

}  // namespace

Error takeOverAttributes(int from, int to, const std::string& toName) {
  struct stat st;
  if (::fstat(from, &st) != 0) return SysError("stat the file replaced by", toName, errno);
  // Owner first: a change of owner clears set-user-ID bits that the mode below puts back.
  if (::fchown(to, st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) return SysError("chown", toName, errno);
    // Not allowed to give the file away; the group may still be ours to set.
    if (::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
      return SysError("chown", toName, errno);
  }
  if (Error err = copyExtendedAttributes(from, to, toName)) return err;
  if (::fchmod(to, st.st_mode & 07777) != 0) return SysError("chmod", toName, errno);
  return {};
}

mode_t lessUmask(mode_t mode) {
  // Reading the umask through umask() would change it for every thread for a moment.
  static const mode_t mask = [] {
    Result<std::string> status = readFile("/proc/self/status");
    size_t at = status.err ? std::string::npos : status.out.find("\nUmask:");
    if (at == std::string::npos) return mode_t{022};
    return static_cast<mode_t>(std::strtoul(status.out.c_str() + at + 7, nullptr, 8));
  }();
  return mode & ~mask & 07777;
}

std::string followLinks(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

namespace {

// The folder named without links, when it is there.
std::string realFolder(const std::string& folder) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : folder;
}

}  // namespace

std::string linkTarget(const std::string& path) {
  constexpr int kMostLinks = 40;  // as many as the system follows in one path
  std::string at = path;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) break;  // nothing there: the name the chain ends in
    if (!S_ISLNK(st.st_mode)) return followLinks(path);
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<size_t>(n) >= to.size()) return path;
    to.resize(static_cast<size_t>(n));
    at = to.front() == '/' ? to : joinPath(realFolder(dirName(at)), to);
  }
  // Named without links, as followLinks names files.
  return at == path ? path : joinPath(realFolder(dirName(at)), baseName(at));
}

}  // namespace kivo::util
