#include "app/task/id_index.hpp"

#include <algorithm>

namespace kivo::task {

std::optional<uint64_t> IdIndex::numberOf(std::string_view id) {
  // IDs are written without sign or leading zeros; anything else names no image.
  if (id.empty() || id.size() > 18 || id.front() == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::vector<IdIndex::Entry>::const_iterator IdIndex::at(uint64_t number) const {
  return std::lower_bound(entries_.begin(), entries_.end(), number,
                          [](const Entry& entry, uint64_t n) { return entry.first < n; });
}

void IdIndex::put(const ImagePtr& image) {
  auto number = numberOf(image->ID);
  if (!number) return;
  // New images come with the highest ID so far: an append, but for images made out of order.
  auto it = entries_.begin() + (at(*number) - entries_.cbegin());
  if (it != entries_.end() && it->first == *number) {
    if (!it->second) --removed_;
    it->second = image;
    return;
  }
  entries_.insert(it, {*number, image});
}

void IdIndex::erase(std::string_view id) {
  auto number = numberOf(id);
  if (!number) return;
  auto it = entries_.begin() + (at(*number) - entries_.cbegin());
  if (it == entries_.end() || it->first != *number || !it->second) return;
  it->second.reset();
  ++removed_;
  compactIfSparse();
}

ImagePtr IdIndex::find(std::string_view id) const {
  auto number = numberOf(id);
  if (!number) return nullptr;
  auto it = at(*number);
  return it != entries_.end() && it->first == *number ? it->second : nullptr;
}

void IdIndex::compactIfSparse() {
  if (removed_ < 64 || removed_ * 2 < entries_.size()) return;
  std::erase_if(entries_, [](const Entry& entry) { return !entry.second; });
  removed_ = 0;
}

}  // namespace kivo::task
