#include "app/web/ws/connection.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "app/util/util.hpp"
#include "app/web/ws/writer_thread.hpp"

namespace kivo::web {
namespace {

// Frames handed to one sendmsg; a burst of events for one client goes out in one or a few calls.
constexpr size_t kFramesPerWrite = 256;

// The memory a queued frame holds: its string's allocation (which may be larger than its bytes)
// and kQueuedFrameCost.
size_t costOf(const std::string& frame) { return frame.capacity() + 1 + kQueuedFrameCost; }

}  // namespace

WsConnection::WsConnection(std::string peer, int socketFd, bool extended)
    : peer_(std::move(peer)),
      socketFd_(socketFd),
      extended_(extended),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw util::Panic(fmt::format("eventfd: {}", std::strerror(errno)));
}

void WsConnection::send(Frame frame) {
  enum class Then { Nothing, Schedule, WakeOwnThread } then = Then::Nothing;
  {
    std::lock_guard lock(mu_);
    if (closed_ || overflowed_) return;
    const size_t cost = costOf(*frame);
    if (unsentCost_ + cost > kMaxUnsentBytes) {
      overflowed_ = true;
      then = Then::WakeOwnThread;  // the connection's thread must notice
    } else {
      // Only a queue that was empty needs a writer: one with frames in it has one already.
      if (queue_.empty()) then = ownThreadWrites_ ? Then::WakeOwnThread : Then::Schedule;
      unsentCost_ += cost;
      queue_.push_back(std::move(frame));
    }
  }
  if (then == Then::Schedule && !scheduleWrite(shared_from_this())) {
    std::lock_guard lock(mu_);
    ownThreadWrites_ = true;
    then = Then::WakeOwnThread;
  }
  if (then == Then::WakeOwnThread) wake();
}

void WsConnection::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);  // full only if never read
}

void WsConnection::consumeWake() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
}

bool WsConnection::hasUnsent() {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

bool WsConnection::overflowed() {
  std::lock_guard lock(mu_);
  return overflowed_;
}

bool WsConnection::ownThreadWrites() {
  std::lock_guard lock(mu_);
  return ownThreadWrites_;
}

bool WsConnection::writeSome() {
  std::lock_guard writing(writeMu_);
  for (;;) {
    iovec parts[kFramesPerWrite];
    size_t count = 0, offered = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      for (; count < queue_.size() && count < kFramesPerWrite; ++count) {
        const std::string& frame = *queue_[count];
        size_t skip = count == 0 ? headWritten_ : 0;
        parts[count] = {const_cast<char*>(frame.data()) + skip, frame.size() - skip};
        offered += frame.size() - skip;
      }
      if (count == 0) {
        ownThreadWrites_ = false;  // the next frame queued calls on the writer thread again
        return true;
      }
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(socketFd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    bool full = n < 0 ? (errno == EAGAIN || errno == EWOULDBLOCK) : static_cast<size_t>(n) < offered;
    bool handOver = false;
    {
      std::lock_guard lock(mu_);
      if (n < 0 && !full) {
        queue_.clear();
        unsentCost_ = 0;
        closed_ = true;
        return false;
      }
      for (size_t left = n > 0 ? static_cast<size_t>(n) : 0; left > 0;) {
        size_t step = std::min(left, queue_.front()->size() - headWritten_);
        headWritten_ += step;
        left -= step;
        if (headWritten_ == queue_.front()->size()) {
          unsentCost_ -= costOf(*queue_.front());
          queue_.pop_front();
          headWritten_ = 0;
        }
      }
      // The socket is full for now: the connection's thread waits until it takes more.
      if (full && !ownThreadWrites_) handOver = ownThreadWrites_ = true;
    }
    if (full) {
      if (handOver) wake();
      return true;
    }
  }
}

void WsConnection::close() {
  std::lock_guard writing(writeMu_);
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  unsentCost_ = 0;
}

}  // namespace kivo::web
