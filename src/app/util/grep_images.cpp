#include "app/util/grep_images.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "app/util/path.hpp"

namespace kivo::util {
namespace {

using Found = std::vector<FoundImage>;

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not tell
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Reads every entry of an open folder, sorted by name; false when it cannot be read.
bool readEntries(DIR* dir, std::vector<DirEntry>& entries) {
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
  }
  if (errno != 0) return false;
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// Walks one folder (taking ownership of fd) depth first; false once something could not be read,
// which stops the walk of the whole root.
bool walkFolder(int fd, const std::string& folder, Found& found) {
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::vector<DirEntry> entries;
  if (!readEntries(dir.get(), entries)) return false;
  const int at = ::dirfd(dir.get());
  for (const DirEntry& e : entries) {
    const bool image = hasImageSuffix(e.name);
    // The entry's type spares a stat of everything that can be neither a folder nor an image.
    if (e.type != DT_DIR && e.type != DT_UNKNOWN && !image) continue;
    struct stat st;
    if (::fstatat(at, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::string child = folder == "/" ? "/" + e.name : folder + "/" + e.name;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(at, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !walkFolder(sub, child, found)) return false;
    } else if (image) {
      found.emplace_back(std::move(child), static_cast<int64_t>(st.st_size));
    }
  }
  return true;
}

void walkRoot(const std::string& root, Found& found) {
  struct stat st;
  if (root.empty() || ::lstat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (hasImageSuffix(root)) found.emplace_back(root, static_cast<int64_t>(st.st_size));
    return;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) walkFolder(fd, cleanPath(root), found);
}

}  // namespace

bool hasImageSuffix(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string suffix(last.substr(dot));
  if (suffix.size() > 5) return false;
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 4> kSuffixes{".png", ".jpg", ".jpeg", ".gif"};
  return std::find(kSuffixes.begin(), kSuffixes.end(), suffix) != kSuffixes.end();
}

std::vector<FoundImage> GrepImages(const std::vector<std::string>& paths) {
  Found found;
  for (const std::string& root : paths) walkRoot(root, found);
  // One walk yields byte order already; several roots may interleave or find a path twice.
  auto byPath = [](const FoundImage& a, const FoundImage& b) { return a.first < b.first; };
  if (!std::is_sorted(found.begin(), found.end(), byPath)) std::stable_sort(found.begin(), found.end(), byPath);
  auto samePath = [](const FoundImage& a, const FoundImage& b) { return a.first == b.first; };
  found.erase(std::unique(found.begin(), found.end(), samePath), found.end());
  return found;
}

}  // namespace kivo::util
