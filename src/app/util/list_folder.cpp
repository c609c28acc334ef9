/*
 * Reads one folder, without descending, into a sorted list of its subfolders and image files. A
 * failure to open it comes back as an error with its errno and no entries, while an entry that
 * cannot be examined is left out.
 */
#include "app/util/list_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/util/folder_handle.hpp"
#include "app/util/grep_images.hpp"

namespace kivo::util {
namespace {

// Names equal but for case fall back to byte order, so "A.png" precedes "a.png" whatever order
// readdir gave them in.
bool before(const FolderEntry& a, const FolderEntry& b) {
  if (a.kind != b.kind) return a.kind == EntryKind::Folder;
  const int folded = ::strcasecmp(a.name.c_str(), b.name.c_str());
  return folded != 0 ? folded < 0 : a.name < b.name;
}

}  // namespace

FolderListing listFolder(const std::string& folder, bool withHidden) {
  FolderListing listing;
  // O_DIRECTORY tells a file from a folder, and a FIFO named like a folder cannot block the open.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    listing.errnum = errno;
    listing.err = SysError("open", folder, errno);
    return listing;
  }
  FolderHandle dir(::fdopendir(fd));
  if (!dir) {
    // fdopendir takes over fd only when it succeeds, so fd is still ours to close, after errno is
    // saved because close may change it.
    listing.errnum = errno;
    listing.err = SysError("open", folder, errno);
    ::close(fd);
    return listing;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.' && !withHidden) continue;
    struct stat st {};
    // Flags of 0 follow links, so a link to a folder is listed as a folder.
    if (::fstatat(fd, name.c_str(), &st, 0) != 0) continue;  // a broken link or a vanished entry
    if (S_ISDIR(st.st_mode)) listing.entries.push_back({name, EntryKind::Folder, 0});
    else if (S_ISREG(st.st_mode) && hasImageSuffix(name))
      listing.entries.push_back({name, EntryKind::Image, static_cast<std::int64_t>(st.st_size)});
  }
  std::sort(listing.entries.begin(), listing.entries.end(), before);
  return listing;
}

}  // namespace kivo::util
