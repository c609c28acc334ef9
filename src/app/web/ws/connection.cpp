#include "app/web/ws/connection.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "app/util/util.hpp"

namespace kivo::web {
namespace {

constexpr size_t kFramesPerWrite = 64;

// The memory a queued frame holds: its string's allocation (which may be larger than its bytes)
// and kQueuedFrameCost.
size_t costOf(const std::string& frame) { return frame.capacity() + 1 + kQueuedFrameCost; }

}  // namespace

WsConnection::WsConnection(std::string peer)
    : peer_(std::move(peer)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw util::Panic(fmt::format("eventfd: {}", std::strerror(errno)));
}

void WsConnection::send(Frame frame) {
  bool wasEmpty;
  {
    std::lock_guard lock(mu_);
    if (closed_ || overflowed_) return;
    const size_t cost = costOf(*frame);
    if (unsentCost_ + cost > kMaxUnsentBytes) {
      overflowed_ = true;
      wasEmpty = true;  // the connection's thread must notice
    } else {
      wasEmpty = queue_.empty();
      unsentCost_ += cost;
      queue_.push_back(std::move(frame));
    }
  }
  if (wasEmpty) wake();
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

bool WsConnection::writeSome(int socketFd) {
  for (;;) {
    iovec parts[kFramesPerWrite];
    size_t count = 0, offered = 0;
    {
      std::lock_guard lock(mu_);
      for (; count < queue_.size() && count < kFramesPerWrite; ++count) {
        const std::string& frame = *queue_[count];
        size_t skip = count == 0 ? headWritten_ : 0;
        parts[count] = {const_cast<char*>(frame.data()) + skip, frame.size() - skip};
        offered += frame.size() - skip;
      }
    }
    if (count == 0) return true;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(socketFd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    std::lock_guard lock(mu_);
    if (n < 0) {
      queue_.clear();
      unsentCost_ = 0;
      closed_ = true;
      return false;
    }
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      size_t rest = queue_.front()->size() - headWritten_;
      size_t step = std::min(left, rest);
      headWritten_ += step;
      left -= step;
      if (headWritten_ == queue_.front()->size()) {
        unsentCost_ -= costOf(*queue_.front());
        queue_.pop_front();
        headWritten_ = 0;
      }
    }
    if (static_cast<size_t>(n) < offered) return true;  // the socket is full for now
  }
}

void WsConnection::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace kivo::web
