// The waiting queue: images waiting to be compressed, oldest first, each at most once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/task/task_image.hpp"

namespace kivo::task {

class ImageQueue {
 public:
  void Append(const ImagePtr& image);  // no-op when already waiting
  void Remove(const ImagePtr& image);
  ImagePtr Pop();  // nullptr when empty
  int IndexOf(const ImagePtr& image);

  // Waits at most timeout until an image is waiting, so that the dispatcher starts an appended
  // image at once instead of at its next poll; true when one is waiting.
  bool waitForImage(std::chrono::milliseconds timeout);
  // Ends every wait now and from now on; the dispatcher is being stopped.
  void stopWaiting();

 private:
  int indexOf(const ImagePtr& image) const;  // caller holds mu_

  std::mutex mu_;  // guards list_ and stopped_
  std::condition_variable appended_;
  std::deque<ImagePtr> list_;  // references only; the registry owns the images
  bool stopped_ = false;
};

}  // namespace kivo::task
