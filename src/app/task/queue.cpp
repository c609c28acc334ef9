#include "app/task/queue.hpp"

#include <algorithm>

namespace kivo::task {

int ImageQueue::indexOf(const ImagePtr& image) const {
  auto it = std::find(list_.begin(), list_.end(), image);
  return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

void ImageQueue::Append(const ImagePtr& image) {
  std::lock_guard lock(mu_);
  if (indexOf(image) >= 0) return;
  list_.push_back(image);
  appended_.notify_one();
}

void ImageQueue::Remove(const ImagePtr& image) {
  std::lock_guard lock(mu_);
  if (int i = indexOf(image); i >= 0) list_.erase(list_.begin() + i);
}

ImagePtr ImageQueue::Pop() {
  std::lock_guard lock(mu_);
  if (list_.empty()) return nullptr;
  ImagePtr first = std::move(list_.front());
  list_.pop_front();
  return first;
}

int ImageQueue::IndexOf(const ImagePtr& image) {
  std::lock_guard lock(mu_);
  return indexOf(image);
}

bool ImageQueue::waitForImage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return appended_.wait_for(lock, timeout, [this] { return stopped_ || !list_.empty(); }) && !list_.empty();
}

void ImageQueue::stopWaiting() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  appended_.notify_all();
}

}  // namespace kivo::task
