/*
 * Pairs a list in arrival order with a map from image to list node; both change together, so
 * removal needs no search of the list.
 */
#include "app/task/queue.hpp"

namespace kivo::task {

void ImageQueue::Append(const ImagePtr& image) {
  if (contains(image)) return;
  places_.emplace(image.get(), list_.insert(list_.end(), image));
}

bool ImageQueue::Remove(const ImagePtr& image) {
  auto it = places_.find(image.get());
  if (it == places_.end()) return false;
  list_.erase(it->second);
  places_.erase(it);
  return true;
}

ImagePtr ImageQueue::Pop() {
  if (list_.empty()) return nullptr;
  ImagePtr first = std::move(list_.front());
  list_.pop_front();
  // Still a valid key, as first holds the image.
  places_.erase(first.get());
  return first;
}

}  // namespace kivo::task
