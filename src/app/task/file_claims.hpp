// Which image holds each file that is being compressed or holds a compression result. One file may
// be registered under several names (hard links, "a//b.png" beside "a/b.png", a linked folder);
// the claim keeps a second name from compressing it again, which would back up a result as if it
// were the original.
//
// A claim is kept by device and inode, which the system hands out again once a file is gone (an
// editor that saves by rename frees one every time). So a claim also records the file as its holder
// last knew it, and holds only while that is still true: the recorded path leads to that very file
// with the recorded size and modification time. While the holder's job works on the file, its size
// and times change under the job's own hands, so a working claim holds regardless.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/util/user_file.hpp"

namespace kivo::task {

using FileKey = std::pair<dev_t, ino_t>;

inline FileKey keyOf(const util::FileIdentity& file) { return {file.dev, file.ino}; }

// The file a claim stands for, as its holder knows it.
struct ClaimedFile {
  std::string path;  // links followed
  util::FileIdentity identity;
  bool working = false;  // a job of the holder works on it: it holds whatever the file does meanwhile
};

class FileClaims {
 public:
  // The ID of the image that holds the file, "" when none does. A claim that no longer holds (see
  // above) is forgotten here.
  std::string holder(FileKey file);
  // Claims the file for the image with this ID. Returns the ID of the image that holds it already,
  // or "" when the claim is this image's now, recorded as given.
  std::string claim(FileKey file, const std::string& id, ClaimedFile recorded);
  // Gives the file up, if this image holds it.
  void release(FileKey file, const std::string& id);

 private:
  struct Entry {
    std::string id;
    ClaimedFile file;
  };
  // Whether the entry still holds its file; forgets it when not. The caller holds mu_.
  bool holds(std::map<FileKey, Entry>::iterator it);

  std::mutex mu_;  // guards holders_; taken last, after any image's lock
  std::map<FileKey, Entry> holders_;
};

// The claims of the process.
FileClaims& Claims();

// One image's claim on one file, given up when this goes: with its image, or when the image's
// compression is undone or its result moves to another file.
class FileClaim {
 public:
  FileClaim() = default;
  ~FileClaim() { release(); }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  // A claim changes hands (from an image to its running job and back) without being given up.
  FileClaim(FileClaim&& other) noexcept
      : key_(std::exchange(other.key_, std::nullopt)), id_(std::move(other.id_)) {}
  FileClaim& operator=(FileClaim&& other) noexcept {
    if (this != &other) {
      release();
      key_ = std::exchange(other.key_, std::nullopt);
      id_ = std::move(other.id_);
    }
    return *this;
  }

  // Gives up the file held so far and claims this one for the image id. Returns the ID of the image
  // that holds it already (nothing is held then), or "" when it is held now.
  std::string take(const std::string& id, ClaimedFile file);
  // The job that worked on the file has ended and keeps the claim: from now on it holds only while
  // path leads to the file as it is now. Given up at once when path no longer leads to it.
  void settle(const std::string& path);
  void release();
  bool held() const { return key_.has_value(); }

 private:
  std::optional<FileKey> key_;
  std::string id_;
};

}  // namespace kivo::task
