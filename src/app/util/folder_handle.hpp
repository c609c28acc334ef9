// An open folder of the C library (DIR*) that closes itself.
#pragma once

#include <dirent.h>

#include <memory>

namespace kivo::util {

struct FolderCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using FolderHandle = std::unique_ptr<DIR, FolderCloser>;

}  // namespace kivo::util
