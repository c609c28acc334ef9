// Running the recipe into a scratch file and putting its result in place: only a result that
// decodes whole, at the original's size and smaller than it, takes the image's place (or lands in
// an output folder), and only while the destination is still what it must be.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "app/task/backup_journal.hpp"
#include "app/task/compression_job.hpp"
#include "app/task/errors.hpp"
#include "app/task/image_paths.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/file_hash.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/process.hpp"
#include "app/util/img/result_check.hpp"
#include "app/util/path.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/temp_file.hpp"

namespace kivo::task {
namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A name of the scratch file that leads to the very file its descriptor holds, whatever happens
// to its own name meanwhile, and that opens afresh (with an offset of its own).
std::string throughDescriptor(const util::TempFile& tmp) {
  return "/proc/self/fd/" + std::to_string(tmp.fd());
}

}  // namespace

// Runs the recipe into the job's scratch file and, when the result is smaller, puts it in dest's place.
util::Replaced TaskImage::compressInto(Job& job) {
  // Without the original's outline no result could be proven to be its picture.
  Result<img::Shape> original = img::readShape(job.source);
  if (original.err) return {original.err};
  if (Result<std::string> run = job.recipe(job.source, job.result.path()); run.err) return {run.err};
  if (Error err = job.result.reopen()) return {err};  // a tool may have put another file at the name
  // The exit status proves nothing: nothing takes a file's place, nor lands in an output folder,
  // before it has been decoded whole.
  const Option& option = currentOption();
  const std::string_view format = option.Format.empty() ? std::string_view(original.out.format) : img::kWebp;
  // Lossless mode in the image's own format promises the original's pixels: proven here, once
  // every step (metadata removal too) is done.
  if (Error err =
          option.Lossless && option.Format.empty()
              ? img::checkLosslessResult(throughDescriptor(job.result), original.out, job.file.fd.get())
              : img::checkResult(throughDescriptor(job.result), original.out, format))
    return {err};
  struct stat st;
  if (::fstat(job.result.fd(), &st) != 0) return {SysError("stat", job.result.path(), errno)};
  CompressedSize.store(st.st_size);
  // A link is measured by the file it leads to, not by its own few bytes.
  const int64_t originalSize = job.source == filePath() ? OriginalSize : job.file.identity.size;
  if (st.st_size >= originalSize) {
    // Replacing, the original was never touched; an output folder keeps the result regardless.
    if (!job.replacing) (void)place(job);
    return {ErrorCompressLarger};
  }
  util::Replaced placed = place(job);
  if (placed.err) return placed;
  if (isReplacingWithDifferentFormat())
    if (Error err = finishConversion(job)) return {err};
  IsCompressed.store(true);
  Journal().settle(journalId_);
  // The claim moves to the result: a file renamed into place is a new file.
  (void)job.claim.take(ID, {written_->file, written_->identity, false});
  return {};
}

// Puts the result in dest's place and records it as this image's.
util::Replaced TaskImage::place(Job& job) {
  // A cancel that came after the last tool still finds the image as it was; once the result has
  // taken its place the job has ended as it did.
  if (img::threadJobCancelled()) return {ErrJobCancelled};
  // Read before it gets its dates: a read may move the access time.
  const bool journaled = job.replacing && journalId_ != 0;
  const bool journaledOutput = !job.replacing && Journal().enabled();
  Result<std::string> sha = journaled || journaledOutput ? util::sha256OfFile(throughDescriptor(job.result))
                                                         : Result<std::string>{};
  if (sha.err) return {sha.err};
  if (currentOption().KeepDates && ::futimens(job.result.fd(), job.dates.data()) != 0)
    return {SysError("utimes", job.result.path(), errno)};
  // On record before it takes the image's place, so that a later start knows the result as ours.
  if (journaled)
    if (Error err = noteResult(job, sha.out)) return {err};
  Result<int64_t> outputId = journaledOutput ? noteOutput(job, sha.out) : Result<int64_t>{};
  if (outputId.err) return {outputId.err};
  const util::ReplaceRules rules{
      .attributesFrom = isReplacingWithDifferentFormat() ? job.source : std::string(),
      .newFileMode = util::lessUmask(0666),
      .keepHardLinks = job.replacing,
      .destination = job.destination,
  };
  job.touched = true;
  util::Replaced placed = util::replaceFile(job.result, job.dest, rules);
  if (placed.err == util::ErrDestinationChanged) placed.err = ErrImageChanged;
  if (placed.err == util::ErrDestinationExists) placed.err = outputExists(job.output);
  if (placed.err) {
    (void)Journal().drop(outputId.out);
    return placed;
  }
  if (outputId.out != 0) settleOutput(outputId.out, job);
  // A file with several links was written into, which gave it the time of that write.
  if (currentOption().KeepDates && !sameTime(placed.written.mtime, job.dates[1])) {
    if (Error err = keepDates(job.dest, job)) return {err, true};
    if (Result<util::FileIdentity> now = util::identityOf(job.dest); !now.err) placed.written = now.out;
  }
  recordResult(job.dest, placed.written);
  return placed;
}

// The original of a WebP conversion in place now lives in the backup only, and its own file goes;
// unless it changed meanwhile: then the user's file stays and the WebP written beside it goes.
Error TaskImage::finishConversion(const Job& job) {
  Result<util::FileIdentity> now = util::identityOf(job.source);
  if (!now.err && now.out.unchanged(job.file.identity)) {
    // The file itself goes; a symbolic link that led to it stays a link, and leads to it again
    // once a restore has put it back.
    ::unlink(job.source.c_str());
    return {};
  }
  if (isOwnResult(job.dest)) ::unlink(job.dest.c_str());
  written_->file.clear();
  return ErrImageChanged;
}

Error TaskImage::keepDates(const std::string& file, const Job& job) {
  if (::utimensat(AT_FDCWD, file.c_str(), job.dates.data(), 0) != 0) return SysError("utimes", file, errno);
  return {};
}

}  // namespace kivo::task
