// The parallel bound of the compression jobs: a channel of tokens with a fixed capacity. The
// dispatcher puts a token in after it has started a job, waiting while the channel is full, and
// every job takes one out when it ends.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kivo::task {

class TokenChannel {
 public:
  explicit TokenChannel(int capacity) : capacity_(capacity) {}
  TokenChannel(const TokenChannel&) = delete;
  TokenChannel& operator=(const TokenChannel&) = delete;

  // Waits while the channel is full; false when it was closed meanwhile.
  bool put();
  // Waits until a token is in (a job may end before the dispatcher has put its token in);
  // returns at once once the channel is closed.
  void take();
  // Ends every wait; the manager is going away.
  void close();

 private:
  const int capacity_;
  std::mutex mu_;  // guards tokens_ and closed_
  std::condition_variable changed_;
  int tokens_ = 0;
  bool closed_ = false;
};

}  // namespace kivo::task
