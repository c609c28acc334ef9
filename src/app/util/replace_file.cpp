/*
 * Puts a finished scratch file in its destination's place, by a rename or, for a file with several
 * hard links when the rules ask for it, by writing into it. On the rename path the order matters:
 * attributes first, then the flush, then the check of the destination, then the rename. A failure
 * before that last step leaves the destination as it was.
 */
#include "app/util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {

const Error ErrDestinationChanged = Error::New("destination changed");

namespace {

// BeAbsent is not tested here; on the rename path renameTo() gets it as keepExisting. A
// destination whose identity cannot be read counts as changed.
Error checkDestination(const std::string& dest, const Destination& rule) {
  if (rule.must != Destination::Must::BeVersion) return {};
  Result<FileIdentity> now = identityOf(dest);
  if (now.err) return ErrDestinationChanged;
  const bool same = rule.changeTime ? now.out.unchanged(rule.version) : now.out.sameContent(rule.version);
  return same ? Error() : ErrDestinationChanged;
}

Replaced overwriteLinkedFile(TempFile& tmp, const std::string& dest, const Destination& rule) {
  if (Error err = checkDestination(dest, rule)) return {err};
  Result<FileIdentity> written = overwriteInPlace(tmp.fd(), tmp.path(), dest);
  // After a failure the scratch file stays with the caller, and destinationChanged is still true
  // because the write may have stopped halfway.
  if (!written.err) tmp.discard();
  return {written.err, true, written.out};
}

// Through the scratch file's descriptor: its name may lead elsewhere by now.
Error giveAttributes(const TempFile& tmp, int model, mode_t newFileMode, const std::string& dest) {
  if (model >= 0) return takeOverAttributes(model, tmp.fd(), dest);
  if (::fchmod(tmp.fd(), newFileMode) != 0) return SysError("chmod", tmp.path(), errno);
  return {};
}

}  // namespace

Replaced replaceFile(TempFile& tmp, const std::string& dest, const ReplaceRules& rules) {
  const std::string& from = rules.attributesFrom.empty() ? dest : rules.attributesFrom;
  // Non-blocking: the model may have become a FIFO.
  UniqueFd model(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // Only a missing model is tolerated, since it means a new file that gets newFileMode.
  if (!model && errno != ENOENT) return {SysError("open", from, errno)};
  if (model && rules.keepHardLinks && rules.attributesFrom.empty()) {
    struct stat st;
    if (::fstat(model.get(), &st) != 0) return {SysError("stat", dest, errno)};
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return overwriteLinkedFile(tmp, dest, rules.destination);
  }
  if (Error err = giveAttributes(tmp, model.get(), rules.newFileMode, dest)) return {err};
  if (Error err = tmp.flush()) return {err};
  // The scratch file is the destination-to-be: a rename keeps its inode, size and times.
  struct stat st;
  if (::fstat(tmp.fd(), &st) != 0) return {SysError("stat", tmp.path(), errno)};
  if (Error err = checkDestination(dest, rules.destination)) return {err};
  // The scratch path is emptied once the rename has succeeded, so an empty path tells a late
  // failure from one that changed nothing.
  Error err = tmp.renameTo(dest, rules.destination.must == Destination::Must::BeAbsent);
  return {err, tmp.path().empty(), FileIdentity::of(st)};  // renamed, even if flushing the folder failed
}

}  // namespace kivo::util
