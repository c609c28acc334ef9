#include "app/web/ws/connection.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/util/util.hpp"
#include "app/web/ws/frame.hpp"
#include "app/web/ws/writer_thread.hpp"

namespace kivo::web {
namespace {

// Frames handed to one sendmsg; a burst of events for one client goes out in one or a few calls.
constexpr size_t kFramesPerWrite = 256;

// The memory a queued frame holds: its string's allocation (which may be larger than its bytes)
// and kQueuedFrameCost.
size_t costOf(const std::string& frame) { return frame.capacity() + 1 + kQueuedFrameCost; }

// One text frame holding the events' JSON texts as one array, in their order.
Frame arrayMessage(const std::vector<Frame>& events) {
  size_t length = 1;
  for (const Frame& event : events) length += event->size() + 1;
  std::string array;
  array.reserve(length);
  for (const Frame& event : events) {
    array += array.empty() ? '[' : ',';
    array += *event;
  }
  array += ']';
  return std::make_shared<const std::string>(textFrame(array));
}

}  // namespace

WsConnection::WsConnection(std::string peer, int socketFd, Channel channel)
    : peer_(std::move(peer)),
      socketFd_(socketFd),
      channel_(channel),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw util::Panic(fmt::format("eventfd: {}", std::strerror(errno)));
}

void WsConnection::send(Frame frame) { queue({std::move(frame), false}); }

void WsConnection::sendEvent(Frame json) { queue({std::move(json), true}); }

void WsConnection::queue(Queued entry) {
  enum class Then { Nothing, Schedule, WakeOwnThread } then = Then::Nothing;
  std::chrono::steady_clock::time_point notBefore;  // of the write a Schedule asks for
  {
    std::lock_guard lock(mu_);
    if (closed_ || overflowed_) return;
    // An event waits for the rest of a stream; a reply to the client (".", a pong) does not, nor
    // what was queued before it.
    if (entry.event) notBefore = lastWrite_ + kBatchInterval;
    const bool writeAtOnce = !entry.event && channel_ == Channel::Batched;
    const size_t cost = costOf(*entry.bytes);
    if (unsentCost_ + cost > kMaxUnsentBytes) {
      overflowed_ = true;
      then = Then::WakeOwnThread;  // the connection's thread must notice
    } else {
      // Only a queue that was empty needs a writer: one with frames in it has one already.
      if (queue_.empty() || writeAtOnce) then = ownThreadWrites_ ? Then::WakeOwnThread : Then::Schedule;
      unsentCost_ += cost;
      queue_.push_back(std::move(entry));
    }
  }
  if (then == Then::Schedule && !scheduleWrite(shared_from_this(), notBefore)) {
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

// Joins each run of events queued one after another into one array message. Only the writer,
// under writeMu_, takes entries off the queue and sends only add behind them, so the runs found
// under mu_ stay where they are while their messages are built outside it.
void WsConnection::packEvents() {
  struct Run {
    size_t at;
    std::vector<Frame> events;
  };
  std::vector<Run> runs;
  {
    std::lock_guard lock(mu_);
    // A front frame partly written is a frame already; events are packed before any write.
    for (size_t i = headWritten_ > 0 ? 1 : 0; i < queue_.size(); ++i) {
      if (!queue_[i].event) continue;
      if (runs.empty() || runs.back().at + runs.back().events.size() != i) runs.push_back({i, {}});
      runs.back().events.push_back(queue_[i].bytes);
    }
  }
  std::vector<Frame> messages;
  for (const Run& run : runs) messages.push_back(arrayMessage(run.events));
  std::lock_guard lock(mu_);
  if (closed_) return;
  // From the last run back, so that the places of the earlier ones stay as they were found.
  for (size_t r = runs.size(); r-- > 0;) {
    const auto first = queue_.begin() + static_cast<std::ptrdiff_t>(runs[r].at);
    const auto last = first + static_cast<std::ptrdiff_t>(runs[r].events.size());
    for (auto entry = first; entry != last; ++entry) unsentCost_ -= costOf(*entry->bytes);
    unsentCost_ += costOf(*messages[r]);
    queue_.insert(queue_.erase(first, last), Queued{std::move(messages[r]), false});
  }
}

bool WsConnection::writeSome() {
  std::lock_guard writing(writeMu_);
  for (;;) {
    if (channel_ == Channel::Batched) packEvents();
    iovec parts[kFramesPerWrite];
    size_t count = 0, offered = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      for (; count < queue_.size() && count < kFramesPerWrite; ++count) {
        if (queue_[count].event) break;  // queued after the packing: the next round joins it
        const std::string& frame = *queue_[count].bytes;
        size_t skip = count == 0 ? headWritten_ : 0;
        parts[count] = {const_cast<char*>(frame.data()) + skip, frame.size() - skip};
        offered += frame.size() - skip;
      }
      if (queue_.empty()) {
        ownThreadWrites_ = false;  // the next frame queued calls on the writer thread again
        return true;
      }
    }
    if (count == 0) continue;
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
      if (n > 0) lastWrite_ = std::chrono::steady_clock::now();
      for (size_t left = n > 0 ? static_cast<size_t>(n) : 0; left > 0;) {
        const std::string& head = *queue_.front().bytes;
        size_t step = std::min(left, head.size() - headWritten_);
        headWritten_ += step;
        left -= step;
        if (headWritten_ == head.size()) {
          unsentCost_ -= costOf(head);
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
