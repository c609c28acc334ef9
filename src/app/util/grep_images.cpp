#include "app/util/grep_images.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "app/util/folder_handle.hpp"
#include "app/util/path.hpp"
#include "app/util/prefault.hpp"
#include "app/util/user_file.hpp"

namespace kivo::util {
namespace {

using Found = std::vector<FoundImage>;

// The entries of one folder, sorted by name. The names share one buffer: a folder of a hundred
// files costs two allocations rather than a hundred.
class FolderEntries {
 public:
  struct Entry {
    std::string_view name;
    unsigned char type;  // d_type; DT_UNKNOWN when the file system does not tell
  };

  // Reads every entry of an open folder; false when it cannot be read.
  bool read(DIR* dir) {
    struct Span {
      size_t offset, size;
      unsigned char type;
    };
    std::vector<Span> spans;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      spans.push_back({names_.size(), name.size(), e->d_type});
      names_ += name;
      names_ += '\0';  // for the calls that take a C string
    }
    if (errno != 0) return false;
    entries_.reserve(spans.size());
    for (const Span& span : spans) entries_.push_back({{names_.data() + span.offset, span.size}, span.type});
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string names_;
  std::vector<Entry> entries_;
};

// What a walk found, in visiting order and in pieces (one per folder, joined once at the end), and
// whether it got to the end or stopped at something it could not read.
struct Walk {
  std::vector<Found> pieces;
  bool complete = true;

  Found& current() {
    if (pieces.empty()) pieces.emplace_back();
    return pieces.back();
  }

  // Adds what a later walk found; the result is complete as far as that walk was.
  void append(Walk&& more) {
    for (Found& piece : more.pieces)
      if (!piece.empty()) pieces.push_back(std::move(piece));
    complete = more.complete;
  }

  // Everything found, in one list sized and faulted in at once.
  Found joined() {
    size_t total = 0;
    for (const Found& piece : pieces) total += piece.size();
    Found all;
    all.reserve(total);
    prefaultForWrite(all.data(), total * sizeof(FoundImage));
    for (Found& piece : pieces)
      all.insert(all.end(), std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
    return all;
  }
};

// Walks folders depth first. A subfolder is handed to a helper thread while one is spare, so that
// large trees are read on every core; results are put together in visiting order, so the answer is
// the one a single thread would give, including where an unreadable entry stops the walk.
class Walker {
 public:
  explicit Walker(int helpers) : spare_(helpers) {}

  // Walks the open folder fd (taking ownership) whose path is folder.
  Walk walkFolder(int fd, const std::string& folder) {
    Walk walk;
    FolderHandle dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      walk.complete = false;
      return walk;
    }
    FolderEntries entries;
    if (!entries.read(dir.get())) {
      walk.complete = false;
      return walk;
    }
    std::vector<Piece> pieces(1);
    visitEntries(::dirfd(dir.get()), folder, entries.entries(), pieces);
    return assemble(pieces);
  }

 private:
  // A stretch of results in visiting order, followed by a subfolder walked elsewhere.
  struct Piece {
    Walk walk;
    std::future<Walk> subfolder;
  };

  void visitEntries(int at, const std::string& folder, const std::vector<FolderEntries::Entry>& entries,
                    std::vector<Piece>& pieces) {
    for (const FolderEntries::Entry& e : entries) {
      const bool image = hasImageSuffix(e.name);
      // The entry's type spares a stat of everything that can be neither a folder nor an image.
      if (e.type != DT_DIR && e.type != DT_UNKNOWN && !image) continue;
      struct stat st;
      if (::fstatat(at, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        pieces.back().walk.complete = false;
        return;
      }
      std::string child = childPath(folder, e.name);
      if (!S_ISDIR(st.st_mode)) {
        if (image)
          pieces.back().walk.current().emplace_back(std::move(child), static_cast<int64_t>(st.st_size));
        continue;
      }
      int sub = ::openat(at, e.name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        pieces.back().walk.complete = false;
        return;
      }
      if (takeHelper()) {
        try {
          pieces.back().subfolder = std::async(std::launch::async, [this, sub, child] {
            Walk w = walkFolder(sub, child);
            spare_.fetch_add(1);
            return w;
          });
          pieces.emplace_back();
          continue;
        } catch (const std::system_error&) {
          spare_.fetch_add(1);  // no thread to be had: walk it here
        }
      }
      Walk inner = walkFolder(sub, child);
      pieces.back().walk.append(std::move(inner));
      if (!pieces.back().walk.complete) return;
    }
  }

  bool takeHelper() {
    int spare = spare_.load();
    while (spare > 0)
      if (spare_.compare_exchange_weak(spare, spare - 1)) return true;
    return false;
  }

  static std::string childPath(const std::string& folder, std::string_view name) {
    std::string child;
    child.reserve(folder.size() + 1 + name.size());
    if (folder != "/") child += folder;
    child += '/';
    child += name;
    return child;
  }

  // Joins the pieces in order up to the first one that stopped.
  static Walk assemble(std::vector<Piece>& pieces) {
    Walk all;
    for (Piece& piece : pieces) {
      if (all.complete) all.append(std::move(piece.walk));
      if (piece.subfolder.valid()) {
        Walk sub = piece.subfolder.get();  // always waited for: the helper uses this walker
        if (all.complete) all.append(std::move(sub));
      }
    }
    return all;
  }

  std::atomic<int> spare_;  // helper threads that may still be started
};

// What one root holds: itself when it is an image file, else what the walk of the folder finds.
Walk walkRoot(const std::string& root, Walker& walker) {
  Walk walk;
  struct stat st;
  if (root.empty() || ::lstat(root.c_str(), &st) != 0) return walk;
  if (!S_ISDIR(st.st_mode)) {
    if (hasImageSuffix(root)) walk.current().emplace_back(root, static_cast<int64_t>(st.st_size));
    return walk;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return walk;
  return walker.walkFolder(fd, cleanPath(root));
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
  Walker walker(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) - 1);
  Walk all;
  for (const std::string& root : paths)
    if (!hasNulByte(root)) all.append(walkRoot(root, walker));  // each root to its end
  Found found = all.joined();
  // A walk is in byte order except where a name sorts before "/" ("a.png" comes after "a/x.png");
  // several roots may also interleave or find a path twice.
  auto byPath = [](const FoundImage& a, const FoundImage& b) { return a.first < b.first; };
  if (!std::is_sorted(found.begin(), found.end(), byPath))
    std::stable_sort(found.begin(), found.end(), byPath);
  auto samePath = [](const FoundImage& a, const FoundImage& b) { return a.first == b.first; };
  found.erase(std::unique(found.begin(), found.end(), samePath), found.end());
  return found;
}

}  // namespace kivo::util
