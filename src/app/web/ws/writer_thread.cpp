#include "app/web/ws/writer_thread.hpp"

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
  WriterThread() {
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      log::error("[ws] no writer thread ({}): each connection writes on its own thread", e.what());
    }
  }

  bool schedule(std::shared_ptr<WsConnection> connection) {
    if (!started_) return false;
    bool wake;
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(connection));
      wake = sleeping_;
      sleeping_ = false;  // woken once; later connections join the list it is about to take
    }
    if (wake) woken_.notify_one();
    return true;
  }

 private:
  void run() {
    std::vector<std::shared_ptr<WsConnection>> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        sleeping_ = true;
        woken_.wait(lock, [this] { return !ready_.empty(); });
        sleeping_ = false;
        batch.swap(ready_);
      }
      // A socket that failed is for the connection's own thread to notice when it reads.
      for (const auto& connection : batch) (void)connection->writeSome();
      batch.clear();
    }
  }

  bool started_ = false;
  std::mutex mu_;  // guards ready_ and sleeping_
  std::condition_variable woken_;
  std::vector<std::shared_ptr<WsConnection>> ready_;
  bool sleeping_ = false;
};

}  // namespace

bool scheduleWrite(std::shared_ptr<WsConnection> connection) {
  // Never destroyed: the thread runs for the life of the process.
  static WriterThread& writer = *new WriterThread;
  return writer.schedule(std::move(connection));
}

}  // namespace kivo::web
