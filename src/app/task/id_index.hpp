// Images by ID. IDs are small increasing numbers, so a slot per number costs a fraction of a hash
// map entry: registries of tens of thousands of images stay small.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/task/task_image.hpp"

namespace kivo::task {

class IdIndex {
 public:
  void put(const ImagePtr& image);
  void erase(std::string_view id);
  // nullptr unless id is the exact decimal text of a registered image's ID.
  ImagePtr find(std::string_view id) const;

  template <typename F>
  void forEach(F&& visit) const {
    for (const ImagePtr& image : slots_)
      if (image) visit(image);
  }

 private:
  static std::optional<size_t> slotOf(std::string_view id);

  std::vector<ImagePtr> slots_;  // slot n holds the image with ID n + 1
};

}  // namespace kivo::task
