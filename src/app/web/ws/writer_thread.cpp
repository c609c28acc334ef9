#include "app/web/ws/writer_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/util/log.hpp"

namespace kivo::web {
namespace {

class WriterThread {
 public:
  using Clock = std::chrono::steady_clock;

  WriterThread() {
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      log::error("[ws] no writer thread ({}): each connection writes on its own thread", e.what());
    }
  }

  bool schedule(std::shared_ptr<WsConnection> connection, Clock::time_point notBefore) {
    if (!started_) return false;
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (notBefore > Clock::now()) {
        later_.push_back({notBefore, std::move(connection)});
        std::push_heap(later_.begin(), later_.end(), laterFirst);
      } else {
        ready_.push_back(std::move(connection));
      }
      wake = sleeping_;
      sleeping_ = false;  // woken once; later connections join the list it is about to take
    }
    if (wake) woken_.notify_one();
    return true;
  }

 private:
  struct Later {
    Clock::time_point due;
    std::shared_ptr<WsConnection> connection;
  };
  // The heap's order: the soonest due on top.
  static bool laterFirst(const Later& a, const Later& b) { return a.due > b.due; }

  // Under mu_: moves the connections that are due from later_ to ready_.
  void takeDue() {
    const auto now = Clock::now();
    while (!later_.empty() && later_.front().due <= now) {
      std::pop_heap(later_.begin(), later_.end(), laterFirst);
      ready_.push_back(std::move(later_.back().connection));
      later_.pop_back();
    }
  }

  void run() {
    std::vector<std::shared_ptr<WsConnection>> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        for (takeDue(); ready_.empty(); takeDue()) {
          sleeping_ = true;
          if (later_.empty()) {
            woken_.wait(lock);
            continue;
          }
          // A copy: the wait reads its deadline again after waking, and a schedule while the lock
          // is let go may move the heap's storage (a wait on a moved deadline can sleep for ever,
          // and every client the writer serves with it).
          const Clock::time_point due = later_.front().due;
          woken_.wait_until(lock, due);
        }
        sleeping_ = false;
        batch.swap(ready_);
      }
      // A socket that failed is for the connection's own thread to notice when it reads.
      for (const auto& connection : batch) (void)connection->writeSome();
      batch.clear();
    }
  }

  bool started_ = false;
  std::mutex mu_;  // guards ready_, later_ and sleeping_
  std::condition_variable woken_;
  std::vector<std::shared_ptr<WsConnection>> ready_;
  std::vector<Later> later_;  // a heap by laterFirst
  bool sleeping_ = false;
};

}  // namespace

bool scheduleWrite(std::shared_ptr<WsConnection> connection,
                   std::chrono::steady_clock::time_point notBefore) {
  // Never destroyed: the thread runs for the life of the process.
  static WriterThread& writer = *new WriterThread;
  return writer.schedule(std::move(connection), notBefore);
}

}  // namespace kivo::web
