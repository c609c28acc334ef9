/*
 * Creates scratch files, holds them by descriptor, and either renames them onto a destination or
 * deletes them. A file lies directly in a folder, known by path_, or under a fixed name in a
 * private folder that folder_ and folderFd_ track as well. commitTo() and renameTo() both go
 * through move(), which checks that the name still leads to the open file. An empty path_ marks a
 * file that has been moved away, so the destructor leaves the destination alone.
 */
#include "app/util/temp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "app/util/folder_handle.hpp"
#include "app/util/path.hpp"

namespace kivo::util {

const Error ErrDestinationExists = Error::New("destination exists");
const Error ErrScratchReplaced = Error::New("scratch file was replaced");

namespace {

constexpr std::string_view kPrefix = ".kivo-";
constexpr std::string_view kSuffix = ".tmp";
constexpr const char* kInside = "out";  // the scratch file's name in its private folder

// Inode numbers repeat across file systems, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One step that fails when dest exists. A file system without that kind of rename gets a hard
// link, which fails the same way, and loses the scratch name afterwards.
Error renameNoReplace(int fromDir, const std::string& from, const std::string& dest) {
  // fromDir is the private folder's descriptor, or AT_FDCWD when from is an ordinary path.
  if (::renameat2(fromDir, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return ErrDestinationExists;
  if (errno != EINVAL && errno != ENOSYS) return SysError("rename", from, errno);
  if (::linkat(fromDir, from.c_str(), AT_FDCWD, dest.c_str(), 0) != 0) {
    if (errno == EEXIST) return ErrDestinationExists;
    return SysError("link", from, errno);
  }
  ::unlinkat(fromDir, from.c_str(), 0);
  return {};
}

// Deletes what a tool left in the folder besides the scratch file (advpng's "<name>.tmpNNN"),
// through the folder's own descriptor: never anything outside it.
void emptyFolder(int folder) {
  // closedir will close the descriptor it was given, so a duplicate is handed over and the
  // caller's stays open.
  const int copy = ::dup(folder);
  if (copy < 0) return;
  std::vector<std::string> names;
  {
    FolderHandle dir(::fdopendir(copy));
    if (!dir) {
      ::close(copy);
      return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  // Names are gathered first so that deleting does not disturb the reading of the folder. A
  // sub-folder answers EISDIR and is then removed only if it is empty.
  for (const std::string& name : names)
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno == EISDIR)
      ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<TempFile> TempFile::createIn(const std::string& dir) {
  std::string pattern = joinPath(dir, std::string(kPrefix) + "XXXXXX" + std::string(kSuffix));
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  TempFile tmp;
  // mkostemps writes the chosen letters over the X's, hence the writable copy, and needs the
  // suffix length, 4 for ".tmp", to find them.
  tmp.fd_.reset(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
  if (!tmp.fd_) return {{}, SysError("create temporary file in", dir, errno)};
  tmp.path_ = name.data();
  return {std::move(tmp), {}};
}

// Only makes up a name and creates nothing. If the name is taken after all, O_EXCL in createAt()
// or mkdir in createInPrivateFolder() refuses it.
std::string TempFile::freshName(const std::string& dir) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread has its own generator, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name(kPrefix);
  for (int i = 0; i < 12; ++i) name += kLetters[random() % kLetters.size()];
  name += kSuffix;
  return joinPath(dir, name);
}

Result<TempFile> TempFile::createAt(const std::string& path) {
  TempFile tmp;
  tmp.fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!tmp.fd_) return {{}, SysError("create temporary file", path, errno)};
  // Set only after the open succeeded; otherwise the destructor would delete a file that was
  // already there.
  tmp.path_ = path;
  return {std::move(tmp), {}};
}

Result<TempFile> TempFile::createInPrivateFolder(const std::string& folder) {
  // mkdir fails on an existing name, so a folder that was there before is never taken over.
  if (::mkdir(folder.c_str(), 0700) != 0) return {{}, SysError("create temporary folder", folder, errno)};
  TempFile tmp;
  tmp.folder_ = folder;
  tmp.folderFd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tmp.folderFd_) {
    const int errnum = errno;
    tmp.folder_.clear();  // no longer certainly the folder we made: never ours to remove
    return {{}, SysError("open temporary folder", folder, errnum)};
  }
  struct stat st;
  // Made by us a moment ago, it must still be a folder of ours that nobody else may enter.
  if (::fstat(tmp.folderFd_.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    tmp.folder_.clear();
    return {{}, Errorf("temporary folder {} was replaced", folder)};
  }
  tmp.fd_.reset(
      ::openat(tmp.folderFd_.get(), kInside, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The folder exists by now; the destructor of tmp removes it again.
  if (!tmp.fd_) return {{}, SysError("create temporary file in", folder, errno)};
  tmp.path_ = joinPath(folder, kInside);
  return {std::move(tmp), {}};
}

// The strings are exchanged for empty ones because a moved-from string may keep its text, and the
// other object's destructor would then delete the file that now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      folder_(std::exchange(other.folder_, {})),
      folderFd_(std::move(other.folderFd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    folder_ = std::exchange(other.folder_, {});
    folderFd_ = std::move(other.folderFd_);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

// Clears all state at the end, so a second call, or the destructor after it, finds nothing to do.
void TempFile::discard() {
  if (folderFd_) {
    emptyFolder(folderFd_.get());
    // Removed by name only while the name still leads to our folder.
    struct stat here, ours;
    if (!folder_.empty() && ::lstat(folder_.c_str(), &here) == 0 && ::fstat(folderFd_.get(), &ours) == 0 &&
        sameFile(here, ours))
      ::rmdir(folder_.c_str());
  } else if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
  path_.clear();
  folder_.clear();
  fd_.reset();
  folderFd_.reset();
}

// Points fd_ at the file that now bears the scratch name in the private folder. If a tool put a
// new file there instead of writing into the old one, move() would otherwise see two inodes and
// return ErrScratchReplaced. Without a private folder nothing happens.
Error TempFile::reopen() {
  if (!folderFd_) return {};
  // O_NONBLOCK keeps a FIFO under this name from hanging the open; the regular-file check then
  // rejects it.
  UniqueFd fd(::openat(folderFd_.get(), kInside, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return SysError("open", path_, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path_, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path_);
  fd_ = std::move(fd);
  return {};
}

// When durable, the bytes are flushed before the rename and the folder after it, so that a crash
// cannot leave the new name leading to unwritten data. An error from the last step comes when dest
// has already been replaced.
Error TempFile::commitTo(const std::string& dest, bool durable) {
  if (durable)
    if (Error err = flush()) return err;
  if (Error err = move(dest, false)) return err;
  return durable ? syncPath(dirName(dest)) : Error();
}

Error TempFile::flush() const {
  if (::fsync(fd_.get()) != 0) return SysError("sync", path_, errno);
  return {};
}

// Does not flush the file's own bytes; a caller that needs them on disk calls flush() first, as
// replaceFile() does.
Error TempFile::renameTo(const std::string& dest, bool keepExisting) {
  if (Error err = move(dest, keepExisting)) return err;
  return syncPath(dirName(dest));
}

Error TempFile::move(const std::string& dest, bool keepExisting) {
  // What is renamed must be the file that was written, checked and given its attributes.
  const int dir = folderFd_ ? folderFd_.get() : AT_FDCWD;
  const std::string from = folderFd_ ? std::string(kInside) : path_;
  struct stat there, ours;
  // Links are not followed, so a symbolic link put in the scratch file's place shows its own inode
  // and fails the comparison.
  if (::fstatat(dir, from.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return SysError("stat", path_, errno);
  if (::fstat(fd_.get(), &ours) != 0) return SysError("stat", path_, errno);
  if (!sameFile(there, ours)) return ErrScratchReplaced;
  if (keepExisting) {
    if (Error err = renameNoReplace(dir, from, dest)) return err;
  } else if (::renameat(dir, from.c_str(), AT_FDCWD, dest.c_str()) != 0) {
    return SysError("rename", path_, errno);
  }
  // The old name is no longer ours, and a later discard() must not unlink whatever appears there.
  path_.clear();
  if (folderFd_) discard();  // the folder, now empty but for what a tool left
  return {};
}

// For a folder, fsync makes its entries durable, which is what preserves a rename.
Error syncPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  if (::fsync(fd.get()) != 0) return SysError("sync", path, errno);
  return {};
}

}  // namespace kivo::util
