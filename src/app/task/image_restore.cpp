// Undoing a compression: the original back over the result in place, or the result in an output
// folder deleted; never over, nor of, a file that is no longer the result this image wrote.
#include <unistd.h>

#include "app/task/backup_journal.hpp"
#include "app/task/errors.hpp"
#include "app/task/task_image.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/path.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {
namespace {
using Must = util::Destination::Must;
}  // namespace

Error TaskImage::Restore() {
  std::lock_guard lock(work_);
  if (!IsCompressed.load()) return errorNotCompressed;
  Error kept;
  if (isReplacing()) {
    Error err = restoreInPlace();
    if (err && !backupPath_.empty()) return err;  // still compressed, so that a retry can succeed
  } else {
    kept = forgetResult();
  }
  releaseClaim();
  IsCompressed.store(false);
  CompressedSize.store(0);
  return kept;
}

// Puts the original back over the result, but only over the result this image wrote: a file the
// user changed or made since stays as it is, and so does the backup.
Error TaskImage::restoreInPlace() {
  if (backupPath_.empty()) return errorNoBackup;
  if (isReplacingWithDifferentFormat()) {
    // The WebP went beside the original, whose name must still be free; a WebP the user has
    // changed since stays beside the original brought back.
    Error madeAgain = Errorf("{} exists again; its backup is kept", Path);
    if (util::entryExists(util::linkTarget(filePath()))) return madeAgain;
    Error err = unbackup({Must::BeAbsent, {}, false});
    return err == util::ErrDestinationExists ? madeAgain : err;
  }
  Error changed = Errorf("{} changed since it was compressed; its backup is kept", OutputPath());
  const std::string result = util::followLinks(util::absolutePath(OutputPath()));
  if (!isOwnResult(result)) return changed;
  Error err = unbackup({Must::BeVersion, written_->identity, false});
  return err == ErrImageChanged ? changed : err;
}

// The original of an output-folder compression was never touched: undoing it deletes the result,
// but only the result this image wrote.
Error TaskImage::forgetResult() {
  const std::string output = compressedImagePath();
  const std::string result = util::followLinks(util::absolutePath(output));
  if (util::sameFileAt(result, filePath())) return {};  // never the image's own file
  const bool own = isOwnResult(result);
  if (own) ::unlink(result.c_str());
  if (written_) (void)Journal().drop(std::exchange(written_->outputRecord, 0));
  if (!own) return Errorf("{} changed since it was written; it is kept", output);
  return {};
}

}  // namespace kivo::task
