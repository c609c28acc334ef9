// The waiting queue: images waiting to be compressed, oldest first, each at most once.
#pragma once

#include <deque>
#include <mutex>

#include "app/task/image_model.hpp"

namespace kivo::task {

class ImageQueue {
 public:
  void Append(const ImagePtr& image);  // no-op when already waiting
  void Remove(const ImagePtr& image);
  ImagePtr Pop();  // nullptr when empty
  int IndexOf(const ImagePtr& image);
  int Length();

 private:
  int indexOf(const ImagePtr& image) const;  // caller holds mu_

  std::mutex mu_;              // guards list_
  std::deque<ImagePtr> list_;  // references only; the registry owns the images
};

}  // namespace kivo::task
