// One folder's entries as a file chooser shows them: sub-folders and image files, nothing deeper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace kivo::util {

enum class EntryKind { Folder, Image };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Folder;
  std::int64_t size = 0;  // bytes of an image; 0 for a folder
};

struct FolderListing {
  std::vector<FolderEntry> entries;  // folders first, then images; each group by name
  int errnum = 0;                    // why the folder could not be listed (ENOENT, EACCES, ENOTDIR…)
  Error err;                         // the same as "open PATH: REASON"
};

// The sub-folders and image files (by the folder scan's suffixes) of folder. A link counts as what
// it leads to, so a linked folder can be entered; broken links and other files are left out, and
// names starting with "." unless withHidden. Names are ordered ignoring ASCII letter case, ties in
// byte order, so the order is the same on every run.
FolderListing listFolder(const std::string& folder, bool withHidden);

}  // namespace kivo::util
