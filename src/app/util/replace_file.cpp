#include "app/util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {
namespace {

Replaced overwriteInPlace(TempFile& tmp, const std::string& dest) {
  Error err = CopyFile(tmp.path(), dest);
  if (!err) tmp.discard();
  return {err, true};
}

Error giveAttributes(const TempFile& tmp, int model, mode_t newFileMode, const std::string& dest) {
  UniqueFd fd(::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", tmp.path(), errno);
  if (model >= 0) return takeOverAttributes(model, fd.get(), dest);
  if (::fchmod(fd.get(), newFileMode) != 0) return SysError("chmod", tmp.path(), errno);
  return {};
}

}  // namespace

Replaced replaceFile(TempFile& tmp, const std::string& dest, const ReplaceRules& rules) {
  const std::string& from = rules.attributesFrom.empty() ? dest : rules.attributesFrom;
  UniqueFd model(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!model && errno != ENOENT) return {SysError("open", from, errno)};
  if (model && rules.keepHardLinks && rules.attributesFrom.empty()) {
    struct stat st;
    if (::fstat(model.get(), &st) != 0) return {SysError("stat", dest, errno)};
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return overwriteInPlace(tmp, dest);
  }
  if (Error err = giveAttributes(tmp, model.get(), rules.newFileMode, dest)) return {err};
  Error err = tmp.commitTo(dest);
  return {err, tmp.path().empty()};  // renamed, even if flushing the folder failed afterwards
}

}  // namespace kivo::util
