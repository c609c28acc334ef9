// A user's file as the server meets it: opened without ever blocking, accepted only when it is a
// regular file, and recognised again later by where it lives and when it last changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "app/util/error.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {

// One version of one file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileIdentity of(const struct stat& st);

  // The same file, whatever it holds now.
  bool sameFile(const FileIdentity& other) const { return dev == other.dev && ino == other.ino; }
  // The same file with the same content as far as size and modification time tell.
  bool sameContent(const FileIdentity& other) const;
  // Not touched at all since: the change time catches a write that kept the modification time.
  bool unchanged(const FileIdentity& other) const;
};

// The identity of the file that path leads to (links followed).
Result<FileIdentity> identityOf(const std::string& path);
// Whether both names lead to one file, links followed: an output folder that is the image's own
// folder reached through a symbolic link, say.
bool sameFileAt(const std::string& a, const std::string& b);

struct OpenedFile {
  UniqueFd fd;
  FileIdentity identity;
  mode_t mode = 0;
};

// Opens path for reading. The open never waits (a FIFO would wait for a writer for good), and
// anything but a regular file is refused with "<path> is not a regular file" (its mode is then
// given beside the error; after any other failure the mode is 0).
Result<OpenedFile> openUserFile(const std::string& path);

// Up to size bytes from the start of the file.
std::string readHead(int fd, size_t size);

// path when it is absolute, else path under the server's working folder: the tools run in another
// folder, so a relative path would name another file there.
std::string absolutePath(const std::string& path);

// A path with a NUL byte cannot be handed to the system: its C string would end early and name
// another file.
inline bool hasNulByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether anything (a dangling link too) is at path.
inline bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file time as one number, as the journal records it.
inline int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace kivo::util
