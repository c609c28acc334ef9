// What the journal is told of a result, before it takes its place: for a compression in place,
// the result's size, date and hash on the backup's record; for one into an output folder, a
// record of its own, which a later start reads to know the result as this image's.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "app/task/backup_journal.hpp"
#include "app/task/compression_job.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/path.hpp"

namespace kivo::task {

Error TaskImage::noteResult(const Job& job, const std::string& sha) {
  struct stat st;
  if (::fstat(job.result.fd(), &st) != 0) return SysError("stat", job.result.path(), errno);
  // A file with several links gets the result written into it, at a time not known yet.
  struct stat dest;
  const bool linked = ::stat(job.dest.c_str(), &dest) == 0 && dest.st_nlink > 1;
  return Journal().noteResult(journalId_,
                              {st.st_size, linked ? kUnknownTime : util::nanoseconds(st.st_mtim), sha},
                              written().backup.sha256);
}

// A result in an output folder goes on record before it lands there, so that after a restart a
// restore can still delete it (while it is still the file written) and a new compression replace it.
Result<int64_t> TaskImage::noteOutput(const Job& job, const std::string& sha) {
  struct stat st;
  if (::fstat(job.result.fd(), &st) != 0) return {0, SysError("stat", job.result.path(), errno)};
  const util::OpenedFile& file = job.file;
  return Journal().beginOutput({.path = filePath(),
                                .backup = {},  // none: the image itself is never touched
                                .originalSize = file.identity.size,
                                .originalMtimeNs = util::nanoseconds(file.identity.mtime),
                                .originalMode = static_cast<mode_t>(file.mode & 07777),
                                .originalSha256 = {},
                                .format = currentOption().Format,
                                .output = job.dest,
                                .outputDir = util::absolutePath(currentOption().OutputDir),
                                .result = ResultMark{st.st_size, util::nanoseconds(st.st_mtim), sha},
                                .compressedAt = static_cast<int64_t>(::time(nullptr))});
}

// The result is in the output folder: its record holds, and the one of the result it replaced goes.
void TaskImage::settleOutput(int64_t id, const Job& job) {
  Journal().settle(id);
  const int64_t former = std::exchange(written().outputRecord, id);
  if (former != 0 && former != id) (void)Journal().drop(former);
  if (job.formerOutput != 0 && job.formerOutput != former) (void)Journal().drop(job.formerOutput);
}

// A result an earlier run of the server wrote at dest for this image, still as it was written: a
// new compression may replace it. Its identity as checked.
std::optional<util::FileIdentity> TaskImage::formerOutput(Job& job) const {
  if (job.replacing) return std::nullopt;
  std::optional<BackupRecord> record = Journal().outputRecord(filePath(), job.dest);
  util::FileIdentity identity;
  if (!record || !holdsResult(job.dest, *record->result, &identity)) return std::nullopt;
  job.formerOutput = record->id;
  return identity;
}

}  // namespace kivo::task
