// Images by ID. IDs are increasing numbers, so the images sit in one array in ID order, found by
// binary search: a registry of tens of thousands of images stays small, and a walk costs the
// live images only, however many were removed or how high the IDs have grown.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/task/task_image.hpp"

namespace kivo::task {

class IdIndex {
 public:
  void put(const ImagePtr& image);
  void erase(std::string_view id);
  // nullptr unless id is the exact decimal text of a registered image's ID.
  ImagePtr find(std::string_view id) const;
  size_t size() const { return entries_.size() - removed_; }

  // In ID order.
  template <typename F>
  void forEach(F&& visit) const {
    for (const auto& entry : entries_)
      if (entry.second) visit(entry.second);
  }

 private:
  using Entry = std::pair<uint64_t, ImagePtr>;
  static std::optional<uint64_t> numberOf(std::string_view id);
  std::vector<Entry>::const_iterator at(uint64_t number) const;
  // Drops the entries of removed images once they outnumber the live ones: amortised constant.
  void compactIfSparse();

  std::vector<Entry> entries_;  // ascending numbers; a removed image leaves a null entry
  size_t removed_ = 0;          // null entries in entries_
};

}  // namespace kivo::task
