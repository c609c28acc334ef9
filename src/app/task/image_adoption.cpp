// Taking up a compression that an earlier run of the server made and the journal remembers.
#include <memory>
#include <mutex>

#include "app/task/backup_journal.hpp"
#include "app/task/task_image.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/path.hpp"

namespace kivo::task {

bool TaskImage::Adopt(const BackupRecord& record, const std::string& backupFile,
                      const util::FileIdentity& result) {
  std::lock_guard lock(work_);
  if (record.backup.empty()) return adoptOutput(record, result);
  // A conversion's result is the WebP beside the image's (now absent) file.
  const std::string file = record.format.empty() ? util::followLinks(filePath()) : record.output;
  if (!written().claim.take(ID, {file, result, false}).empty()) return false;
  recordResult(file, result);
  {
    std::lock_guard stateLock(state_);
    Option adopted;
    adopted.Format = record.format;
    option_ = std::make_shared<const Option>(std::move(adopted));
    backupPath_ = backupFile;
  }
  originalMode_ = record.originalMode;
  journalId_ = record.id;
  written_->backup = {record.originalSize, record.originalSha256};
  CompressedSize.store(result.size);
  IsCompressed.store(true);
  return true;
}

// A result in an output folder: the image's own file was never touched and is not claimed.
bool TaskImage::adoptOutput(const BackupRecord& record, const util::FileIdentity& result) {
  recordResult(record.output, result);
  written_->outputRecord = record.id;
  {
    std::lock_guard stateLock(state_);
    Option adopted;
    adopted.OutputDir = record.outputDir;
    adopted.Format = record.format;
    option_ = std::make_shared<const Option>(std::move(adopted));
  }
  CompressedSize.store(result.size);
  IsCompressed.store(true);
  return true;
}

}  // namespace kivo::task
