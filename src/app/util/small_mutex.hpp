// A mutex of four bytes, for records that exist by the ten thousand (one per registered image),
// where std::mutex would take forty. A waiter sleeps in the kernel (an atomic wait) rather than
// spinning.
#pragma once

#include <atomic>
#include <cstdint>

namespace kivo::util {

class SmallMutex {
 public:
  void lock() noexcept {
    for (;;) {
      uint32_t unlocked = 0;
      if (state_.compare_exchange_weak(unlocked, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      state_.wait(1, std::memory_order_relaxed);
    }
  }
  void unlock() noexcept {
    state_.store(0, std::memory_order_release);
    state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};
};

}  // namespace kivo::util
