/*
 * Builds a snapshot of the cache by matching the files on disk with the journal's records. The
 * records are first indexed by backup file name; then the folders are listed, and files in the
 * backup folder are classed by the record found under their name, or as unrecorded when there is
 * none. Sizes come from the disk, not from the journal, and a folder that is missing or cannot be
 * opened counts as empty.
 */
#include "app/task/cache_contents.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include "app/task/backup_journal.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/side_records.hpp"
#include "app/util/folder_handle.hpp"
#include "app/util/path.hpp"

namespace kivo::task {
namespace {

constexpr int64_t kDay = 24 * 3600;

// The regular files of a folder (links and sub-folders are not the cache's), by name.
std::map<std::string, int64_t> filesIn(const std::string& folder) {
  // Sorted by key, which is what puts the originals in file-name order in the result.
  std::map<std::string, int64_t> files;
  util::FolderHandle dir(::opendir(folder.c_str()));
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir.get())) {
    struct stat st;
    const std::string name = entry->d_name;
    if (::lstat(util::joinPath(folder, name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.emplace(name, static_cast<int64_t>(st.st_size));
  }
  return files;
}

FilesSize total(const std::map<std::string, int64_t>& files) {
  FilesSize size;
  for (const auto& [name, bytes] : files) ++size.count, size.bytes += bytes;
  return size;
}

void add(FilesSize& to, int64_t bytes) {
  ++to.count;
  to.bytes += bytes;
}

}  // namespace

CacheContents describeCache() {
  CacheContents contents;
  contents.keepDays = Journal().retention();
  Result<std::string> root = privateCacheFolder("");
  // When the root is refused, the caller gets the retention alone, with no folder name and all
  // totals at zero.
  if (root.err) return contents;
  // opendir() fails on an empty path, so the working directory is given a name it can open.
  contents.folder = root.out.empty() ? std::string(".") : root.out;
  std::map<std::string, BackupRecord> records;
  for (BackupRecord& record : Journal().all()) {
    // A record without a backup stands for a result in an output folder: it is counted, and no
    // file below can match it.
    if (record.backup.empty()) ++contents.outputResults;
    else records.emplace(record.backup, std::move(record));
  }
  // The cache folder's own files (the journal, what a damaged one left aside, the token) and
  // the side records.
  for (const auto& [name, bytes] : filesIn(contents.folder)) add(contents.journal, bytes);
  if (const std::string sides = existingCacheFolder(kRecordFolder); !sides.empty())
    for (const auto& [name, bytes] : filesIn(sides)) add(contents.journal, bytes);
  if (const std::string thumbnails = existingCacheFolder(kThumbnailFolder); !thumbnails.empty())
    contents.thumbnails = total(filesIn(thumbnails));
  if (const std::string backups = existingCacheFolder(kBackupFolder); !backups.empty())
    for (const auto& [name, bytes] : filesIn(backups)) {
      if (name.starts_with(".")) continue;  // a scratch file of a backup being written
      KeptOriginal kept{.kind = KeptKind::Unrecorded, .file = name, .path = {}, .bytes = bytes};
      if (auto it = records.find(name); it != records.end()) {
        const BackupRecord& record = it->second;
        kept.path = record.path;
        kept.compressedAt = record.compressedAt;
        kept.movedAsideAt = record.asideAt;
        kept.kind = record.asideAt != 0 ? KeptKind::MovedAside : KeptKind::Undo;
        // With a retention of 30 days, an original moved aside at 1000000 gets 1000000 + 30 *
        // 86400 = 3592000. With a retention of 0 the field stays 0.
        if (record.asideAt != 0 && contents.keepDays > 0)
          kept.deleteAfter = record.asideAt + contents.keepDays * kDay;
      }
      add(kept.kind == KeptKind::Undo         ? contents.undo
          : kept.kind == KeptKind::MovedAside ? contents.movedAside
                                              : contents.unrecorded,
          bytes);
      contents.originals.push_back(std::move(kept));
    }
  contents.bytes = contents.undo.bytes + contents.movedAside.bytes + contents.unrecorded.bytes +
                   contents.thumbnails.bytes + contents.journal.bytes;
  return contents;
}

}  // namespace kivo::task
