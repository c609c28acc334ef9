#include "app/util/temp_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "app/util/path.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {

const Error ErrDestinationExists = Error::New("destination exists");

namespace {

constexpr std::string_view kPrefix = ".kivo-";
constexpr std::string_view kSuffix = ".tmp";

// One step that fails when dest exists. A file system without that kind of rename gets a hard
// link, which fails the same way, and loses the scratch name afterwards.
Error renameNoReplace(const std::string& from, const std::string& dest) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return ErrDestinationExists;
  if (errno != EINVAL && errno != ENOSYS) return SysError("rename", from, errno);
  if (::link(from.c_str(), dest.c_str()) != 0) {
    if (errno == EEXIST) return ErrDestinationExists;
    return SysError("link", from, errno);
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace

Result<TempFile> TempFile::createIn(const std::string& dir) {
  std::string pattern = joinPath(dir, std::string(kPrefix) + "XXXXXX" + std::string(kSuffix));
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
  if (!fd) return {{}, SysError("create temporary file in", dir, errno)};
  // Tools open the file by name and may replace it, so no descriptor is kept.
  return {TempFile(std::string(name.data())), {}};
}

std::string TempFile::freshName(const std::string& dir) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name(kPrefix);
  for (int i = 0; i < 12; ++i) name += kLetters[random() % kLetters.size()];
  name += kSuffix;
  return joinPath(dir, name);
}

Result<TempFile> TempFile::createAt(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {{}, SysError("create temporary file", path, errno)};
  return {TempFile(path), {}};
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Error TempFile::commitTo(const std::string& dest, bool durable) {
  if (durable)
    if (Error err = flush()) return err;
  if (::rename(path_.c_str(), dest.c_str()) != 0) return SysError("rename", path_, errno);
  path_.clear();
  if (durable) return syncPath(dirName(dest));
  return {};
}

Error TempFile::flush() const { return syncPath(path_); }

Error TempFile::renameTo(const std::string& dest, bool keepExisting) {
  if (!keepExisting) {
    if (Error err = commitTo(dest, false)) return err;
  } else {
    if (Error err = renameNoReplace(path_, dest)) return err;
    path_.clear();
  }
  return syncPath(dirName(dest));
}

Error syncPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  if (::fsync(fd.get()) != 0) return SysError("sync", path, errno);
  return {};
}

}  // namespace kivo::util
