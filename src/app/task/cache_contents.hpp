// What the cache folder holds and how large it is, so that no original lies there unseen: the
// backups that undo needs, the originals moved aside for a newer backup (deleted once the
// retention has passed), backups on no record, thumbnails, and the journal with its side records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::task {

enum class KeptKind { Undo, MovedAside, Unrecorded };

// One original in the backup folder.
struct KeptOriginal {
  KeptKind kind = KeptKind::Unrecorded;
  std::string file;  // name in the backup folder
  std::string path;  // the image it is the original of; empty when on no record
  int64_t bytes = 0;
  int64_t compressedAt = 0;  // seconds since the epoch; 0 when unknown
  int64_t movedAsideAt = 0;  // 0 unless moved aside
  int64_t deleteAfter = 0;   // when the retention deletes it; 0: kept until restored or removed
};

struct FilesSize {
  int64_t count = 0;
  int64_t bytes = 0;
};

struct CacheContents {
  std::string folder;
  int64_t bytes = 0;  // everything in the folder
  FilesSize undo, movedAside, unrecorded, thumbnails, journal;
  int64_t outputResults = 0;  // results in output folders on record (they lie outside the cache)
  int64_t keepDays = 0;
  std::vector<KeptOriginal> originals;  // by file name
};

CacheContents describeCache();

}  // namespace kivo::task
