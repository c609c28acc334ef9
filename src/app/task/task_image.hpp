// A registered image file, the option record of a compression request, and how images are made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "app/task/backup_proof.hpp"
#include "app/task/file_claims.hpp"
#include "app/util/error.hpp"
#include "app/util/small_mutex.hpp"
#include "app/util/user_file.hpp"

namespace kivo::util {
class TempFile;
struct Replaced;
struct Destination;
struct OpenedFile;
}  // namespace kivo::util

namespace kivo::task {

struct BackupRecord;

// A compression recipe: writes the compressed source into output.
using CompressRecipe =
    std::function<Result<std::string>(const std::string& source, const std::string& output)>;

// One record per compression request, shared read-only by every image of that request.
struct Option {
  std::string OutputDir;   // empty: the result replaces the image
  std::string Format;      // empty, "webp_lossy" or "webp_lossless"
  bool KeepDates = false;  // the result takes the original's modification and access times
  bool Lossless = false;   // the result has exactly the original's pixels (see recipe_choice)
  std::string Metadata;    // empty or "keep", "private", "none" (see recipe_choice)
  // With an output folder: a missing one is made (with the user's default permissions) rather
  // than failing every image.
  bool CreateOutputDir = false;
  // With an output folder: the result goes to the image's path relative to the folder it was
  // included from, so that a/x.png and b/x.png do not collide.
  bool KeepFolders = false;
};

class TaskImage {
 public:
  TaskImage(std::string id, std::string path, int64_t originalSize)
      : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // Compression, restore and thumbnail; each holds the image's lock for its whole run.
  // Compress replaces the image's file (after a durable backup) or writes into the option's output
  // folder; a result that is not smaller is ErrorCompressLarger. It never replaces a file it did not
  // write for this image, nor an image that changed while it ran, nor a read-only image, nor a file
  // that another registered name of it holds compressed.
  // Restore undoes a compression, but never over a file that is no longer the result it wrote: the
  // image then stays compressed and keeps its backup. A result in an output folder that changed
  // since is kept; the image is restored all the same and the error says so.
  Error Compress();
  Error Restore();
  // The cached thumbnail file, made now when there is none yet. Concurrent requests build it once;
  // a running compression does not hold them up.
  Result<std::string> ThumbnailImagePath();

  // Gives the image the option of its next compression, unless it is compressed (a compressed
  // image keeps the option of the compression in effect). Waits for a running compression, which
  // must never see its option change.
  void attachOption(std::shared_ptr<const Option> option);

  // A removal wins over a job that has not begun: marked at once (without waiting for a running
  // compression), the image is never compressed again; a job that finds the mark touches nothing.
  void markRemoved();
  // Deletes the backup and thumbnail files, after a running compression has ended.
  void dropCacheFiles();

  // Takes up a compression in place that an earlier run of the server made and the journal
  // remembers, for a new image whose file still holds that result; false when another name of
  // the file holds it already.
  bool Adopt(const BackupRecord& record, const std::string& backupFile, const util::FileIdentity& result);

  // The folder the image was included from, which an output folder that keeps the folder tree
  // mirrors; set once, before the image is registered.
  void setIncludedFrom(std::shared_ptr<const std::string> folder) { includedFrom_ = std::move(folder); }

  // Path rules; these never wait for a running compression.
  std::string OriginalImagePath();    // the backup while compressed in place, else the image's file
  std::string CompressedImagePath();  // empty while not compressed
  // The result's path while it is another file than the image's own (in an output folder, or a
  // WebP conversion beside it); empty otherwise.
  std::string ResultElsewhere();

  const std::string ID;
  const std::string Path;
  const int64_t OriginalSize;

  // Written by a compression or restore, read without a lock by listings and events.
  std::atomic<int64_t> CompressedSize{0};
  std::atomic<bool> IsCompressed{false};

 private:
  // What the image's compression claimed and wrote, to recognise its files later. Made by the first
  // compression, so that an image never compressed does not carry it.
  struct Written {
    FileClaim claim;              // the file this image holds (see FileClaims)
    std::string file;             // the last result, links followed; "" if none
    util::FileIdentity identity;  // that result as written
    OriginalProof backup;         // what the backup must hold to be put back
    int64_t outputRecord = 0;     // the journal's record of the result in an output folder; 0 when none
  };

  // The path rules of the current option; the caller holds work_ (or state_).
  const Option& currentOption() const;
  // Path, made absolute for everything that touches the file: the tools run in another folder.
  std::string filePath() const;
  std::string OutputPath() const;
  bool isReplacing() const;
  bool isReplacingWithDifferentFormat() const;
  std::string_view root() const {
    return includedFrom_ ? std::string_view(*includedFrom_) : std::string_view();
  }
  Error outputFolderFor(const std::string& dest) const;
  std::string originalImagePath() const;
  std::string compressedImagePath() const;

  // The steps of a compression (compression_job.hpp), each on the job it is part of.
  struct Job;
  Error readSource(Job& job);
  Error chooseDestination(Job& job);
  Error takeClaim(Job& job);
  Error prepare(Job& job);
  util::Replaced compressInto(Job& job);
  util::Replaced place(Job& job);
  Error finishConversion(const Job& job);
  void endJob(Job& job, const util::Replaced& outcome);
  Error keepDates(const std::string& file, const Job& job);

  // Claims, and the result the image wrote (file_claims.hpp).
  Error checkClaim(const util::FileIdentity& file) const;
  void releaseClaim();
  void recordResult(const std::string& file, const util::FileIdentity& identity);
  bool isOwnResult(const std::string& file) const;
  Written& written();

  // The backup (image_backup.cpp): made before a compression in place, put back by a restore or
  // by a failure that changed the image, dropped with a compression that never replaced it.
  Error backup(Job& job);
  Result<std::string> writeBackup(const Job& job, const std::string& scratch, const std::string& target);
  Error unbackup(const util::Destination& destination);
  Error putOriginalBack(const util::Destination& destination);
  void dropBackup();

  // What the journal is told of a result (result_records.cpp).
  Error noteResult(const Job& job, const std::string& sha);
  Result<int64_t> noteOutput(const Job& job, const std::string& sha);
  void settleOutput(int64_t id, const Job& job);
  std::optional<util::FileIdentity> formerOutput(Job& job) const;

  // Restore (image_restore.cpp) and adoption of an earlier run's compression (image_adoption.cpp).
  Error restoreInPlace();
  Error forgetResult();
  bool adoptOutput(const BackupRecord& record, const util::FileIdentity& result);

  Error initThumbnailPath();

  void setBackupPath(std::string path);
  bool isRemoved();

  // Locks, taken in this order: work_, then thumbnail_, then state_. work_ is held for a whole
  // compression, restore or removal, tools included, so one image's files change in one place at
  // a time. state_ is held for moments only and guards what the path rules read while a
  // compression runs: such a field is written under work_ and state_, and read under either.
  // thumbnail_ is held while the thumbnail is built. The two small locks keep a registry of tens
  // of thousands of images small.
  std::mutex work_;
  util::SmallMutex thumbnail_;
  util::SmallMutex state_;

  std::shared_ptr<const Option> option_;             // work_ + state_
  std::string backupPath_;                           // work_ + state_: the backup file; empty when none
  mode_t originalMode_ = 0600;                       // work_: permission bits of the file that was backed up
  std::unique_ptr<Written> written_;                 // work_
  int64_t journalId_ = 0;                            // work_: the backup's record in the journal; 0 when none
  std::string thumbnailPath_;                        // thumbnail_: the cached thumbnail; empty until made
  bool removed_ = false;                             // state_: taken off the registry
  std::shared_ptr<const std::string> includedFrom_;  // shared by the images of one include
};

using ImagePtr = std::shared_ptr<TaskImage>;

// A new image with the next ID of the process ("1", "2", ...).
ImagePtr NewTaskImage(std::string path, int64_t size);

// New images for the given paths and sizes, their IDs the next ones in the order given. They are
// built side by side in shared blocks of memory, each freed with the last of its images: a large
// folder registers in a few allocations faulted in at once rather than one per image.
std::vector<ImagePtr> newTaskImages(std::vector<std::pair<std::string, int64_t>> files);

}  // namespace kivo::task
