/*
 * Keeps one process-wide table from file key to holding image, and the handle through which an
 * image takes and gives up its entry. A working entry holds unconditionally; settle replaces it
 * with a snapshot of the file. Later lookups test that snapshot against the disk and drop it once
 * it differs.
 */
#include "app/task/file_claims.hpp"

namespace kivo::task {

bool FileClaims::holds(std::map<FileKey, Entry>::iterator it) {
  const ClaimedFile& file = it->second.file;
  if (file.working) return true;
  Result<util::FileIdentity> now = util::identityOf(file.path);
  if (!now.err && now.out.sameContent(file.identity)) return true;
  // The iterator is dead after this, so callers may read the entry only when the answer is true.
  holders_.erase(it);
  return false;
}

std::string FileClaims::holder(FileKey file) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(file);
  return it != holders_.end() && holds(it) ? it->second.id : std::string();
}

std::string FileClaims::claim(FileKey file, const std::string& id, ClaimedFile recorded) {
  std::lock_guard lock(mu_);
  // The image's own entry skips the check and is overwritten, which is how settle refreshes it.
  if (auto it = holders_.find(file); it != holders_.end() && it->second.id != id && holds(it))
    return it->second.id;
  holders_.insert_or_assign(file, Entry{id, std::move(recorded)});
  return {};
}

void FileClaims::release(FileKey file, const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = holders_.find(file); it != holders_.end() && it->second.id == id) holders_.erase(it);
}

FileClaims& Claims() {
  // Never destroyed: an image that goes at exit still gives its claim up here.
  static auto* claims = new FileClaims;
  return *claims;
}

std::string FileClaim::take(const std::string& id, ClaimedFile file) {
  const FileKey key = keyOf(file.identity);
  if (key_ && *key_ != key) release();
  std::string holder = Claims().claim(key, id, std::move(file));
  if (!holder.empty()) {
    // Erases only an entry under this image's id, so the other holder's stays.
    release();
    return holder;
  }
  key_ = key;
  id_ = id;
  return {};
}

void FileClaim::settle(const std::string& path) {
  if (!key_) return;
  Result<util::FileIdentity> now = util::identityOf(path);
  if (now.err || keyOf(now.out) != *key_) {
    release();
    return;
  }
  (void)Claims().claim(*key_, id_, {path, now.out, false});
}

void FileClaim::release() {
  if (!key_) return;
  Claims().release(*key_, id_);
  key_.reset();
}

}  // namespace kivo::task
