// The waiting queue: images waiting to be compressed, oldest first, each at most once. Every
// operation takes constant time, so that a command naming every image of a large registry stays
// linear. The dispatcher's lock guards it.
#pragma once

#include <list>
#include <unordered_map>

#include "app/task/task_image.hpp"

namespace kivo::task {

class ImageQueue {
 public:
  void Append(const ImagePtr& image);  // no-op when already waiting
  bool Remove(const ImagePtr& image);  // false when it was not waiting
  ImagePtr Pop();                      // nullptr when empty
  bool contains(const ImagePtr& image) const { return places_.count(image.get()) != 0; }
  bool empty() const { return list_.empty(); }
  size_t Length() const { return list_.size(); }

 private:
  std::list<ImagePtr> list_;  // references only; the registry owns the images
  std::unordered_map<const TaskImage*, std::list<ImagePtr>::iterator> places_;  // where each one waits
};

}  // namespace kivo::task
