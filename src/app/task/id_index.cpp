#include "app/task/id_index.hpp"

namespace kivo::task {

std::optional<size_t> IdIndex::slotOf(std::string_view id) {
  // IDs are written without sign or leading zeros; anything else names no image.
  if (id.empty() || id.size() > 18 || id.front() == '0') return std::nullopt;
  size_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n - 1;
}

void IdIndex::put(const ImagePtr& image) {
  auto slot = slotOf(image->ID);
  if (!slot) return;
  if (*slot >= slots_.size()) slots_.resize(*slot + 1);
  slots_[*slot] = image;
}

void IdIndex::erase(std::string_view id) {
  if (auto slot = slotOf(id); slot && *slot < slots_.size()) slots_[*slot].reset();
}

ImagePtr IdIndex::find(std::string_view id) const {
  auto slot = slotOf(id);
  return slot && *slot < slots_.size() ? slots_[*slot] : nullptr;
}

}  // namespace kivo::task
