// One WebSocket connection's outbound side: an ordered queue of frames that any thread may add
// to without waiting, drained onto the socket by the connection's own thread only. A client
// that stops reading cannot make its queue grow without bound: once what its queue holds costs
// more than kMaxUnsentBytes of memory, the connection is marked for dropping instead.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "app/util/unique_fd.hpp"

namespace kivo::web {

inline constexpr size_t kMaxUnsentBytes = 4u << 20;

// What a queued frame costs besides the string's own allocation: its place in the queue and, for a
// frame of its own (a pong, say), the shared pointer's control block and the allocator's headers.
// A three-byte reply queued a million times costs far more than three megabytes.
inline constexpr size_t kQueuedFrameCost = 128;

using Frame = std::shared_ptr<const std::string>;

class WsConnection {
 public:
  explicit WsConnection(std::string peer);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The peer's "host:port".
  const std::string& peer() const { return peer_; }

  // Any thread: queues a frame behind everything queued before; never waits for the network.
  // Ignored once the connection is overflowing or closed.
  void send(Frame frame);

  // For the connection's thread: a descriptor that becomes readable when frames were queued
  // or the connection overflowed, and consumes that signal.
  int wakeFd() const { return wake_.get(); }
  void consumeWake();

  bool hasUnsent();
  bool overflowed();

  // Writes as much of the queue as the socket takes without blocking. False when the socket
  // failed; everything unsent is then dropped, since nothing more can reach the client.
  bool writeSome(int socketFd);

  // Later sends are ignored; called when the connection leaves the client set.
  void close();

 private:
  void wake();

  const std::string peer_;
  util::UniqueFd wake_;  // an eventfd

  // Guards queue_, headWritten_, unsentCost_, overflowed_ and closed_. Frames are only ever
  // removed by the connection's thread, so the bytes of queued frames stay put while it writes
  // them outside the lock.
  std::mutex mu_;
  std::deque<Frame> queue_;
  size_t headWritten_ = 0;  // bytes of queue_.front() already on the wire
  size_t unsentCost_ = 0;   // what the queued frames cost in memory (see costOf)
  bool overflowed_ = false;
  bool closed_ = false;
};

}  // namespace kivo::web
