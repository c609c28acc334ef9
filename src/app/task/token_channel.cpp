/*
 * Counts tokens under one mutex; putters and takers share one condition variable, so each change
 * wakes all of them.
 */
#include "app/task/token_channel.hpp"

namespace kivo::task {

bool TokenChannel::put() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return closed_ || tokens_ < capacity_; });
  if (closed_) return false;
  ++tokens_;
  changed_.notify_all();
  return true;
}

void TokenChannel::take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return closed_ || tokens_ > 0; });
  // A wait ended by close() may find no token, and the count must not go below zero.
  if (tokens_ > 0) --tokens_;
  changed_.notify_all();
}

void TokenChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace kivo::task
