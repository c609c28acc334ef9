// Which image holds each file that is being compressed or holds a compression result. One file may
// be registered under several names (hard links, "a//b.png" beside "a/b.png", a linked folder);
// the claim keeps a second name from compressing it again, which would back up a result as if it
// were the original.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/util/user_file.hpp"

namespace kivo::task {

using FileKey = std::pair<dev_t, ino_t>;

inline FileKey keyOf(const util::FileIdentity& file) { return {file.dev, file.ino}; }

class FileClaims {
 public:
  // Claims the file for the image with this ID. Returns the ID of the image that holds it already,
  // or "" when the claim is this image's now.
  std::string claim(FileKey file, const std::string& id);
  // The ID of the image that holds the file, "" when none does.
  std::string holder(FileKey file) const;
  // Gives the file up, if this image holds it.
  void release(FileKey file, const std::string& id);

 private:
  mutable std::mutex mu_;  // guards holders_; taken last, after any image's lock
  std::map<FileKey, std::string> holders_;
};

// The claims of the process.
FileClaims& Claims();

}  // namespace kivo::task
