#include "app/task/file_claims.hpp"

namespace kivo::task {

std::string FileClaims::claim(FileKey file, const std::string& id) {
  std::lock_guard lock(mu_);
  auto [it, added] = holders_.try_emplace(file, id);
  return added || it->second == id ? std::string() : it->second;
}

std::string FileClaims::holder(FileKey file) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find(file);
  return it == holders_.end() ? std::string() : it->second;
}

void FileClaims::release(FileKey file, const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = holders_.find(file); it != holders_.end() && it->second == id) holders_.erase(it);
}

FileClaims& Claims() {
  static FileClaims claims;
  return claims;
}

}  // namespace kivo::task
