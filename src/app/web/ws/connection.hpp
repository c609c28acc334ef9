// One WebSocket connection's outbound side: an ordered queue of frames that any thread may add
// to without waiting. A frame shared by many connections (an event) is queued by reference, never
// copied. The queue is drained onto the socket by the shared writer thread (writer_thread.hpp),
// which a connection calls on only when its queue goes from empty to not empty; when the socket
// is full, the connection's own thread takes over, waits until the socket takes more and writes
// the rest, then hands back. A client that stops reading cannot make its queue grow without
// bound: once what its queue holds costs more than kMaxUnsentBytes of memory, the connection is
// marked for dropping instead.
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

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  // socketFd: the connection's non-blocking socket, which its owner keeps open until close().
  // extended: the client asked for the extended events (sub-protocol kivo.v2).
  WsConnection(std::string peer, int socketFd, bool extended = false);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The peer's "host:port".
  const std::string& peer() const { return peer_; }
  // Whether it is sent the extended events, or only the original ones.
  bool extended() const { return extended_; }

  // Any thread: queues a frame behind everything queued before; never waits for the network.
  // Ignored once the connection is overflowing or closed.
  void send(Frame frame);

  // For the connection's thread: a descriptor that becomes readable when the connection
  // overflowed or its socket is full and the thread is to write the rest; consumes that signal.
  int wakeFd() const { return wake_.get(); }
  void consumeWake();

  bool hasUnsent();
  bool overflowed();
  // True while the socket was full when last written: the connection's thread writes, once the
  // socket takes more.
  bool ownThreadWrites();

  // Any thread: writes as much of the queue as the socket takes without blocking. False when the
  // socket failed or the connection is closed; everything unsent is then dropped, since nothing
  // more can reach the client.
  bool writeSome();

  // Later sends are ignored and nothing more is written to the socket once this returns; called
  // when the connection leaves the client set, before its socket is closed.
  void close();

 private:
  void wake();

  const std::string peer_;
  const int socketFd_;
  const bool extended_;
  util::UniqueFd wake_;  // an eventfd

  // Held for a whole write, so that one writer at a time takes frames off the queue, and by
  // close(), so that no write is under way once the socket may be closed. Taken before mu_.
  std::mutex writeMu_;

  // Guards queue_, headWritten_, unsentCost_, overflowed_, ownThreadWrites_ and closed_. Frames
  // are only ever removed under writeMu_, so the bytes of queued frames stay put while the writer
  // sends them outside this lock.
  std::mutex mu_;
  std::deque<Frame> queue_;
  size_t headWritten_ = 0;  // bytes of queue_.front() already on the wire
  size_t unsentCost_ = 0;   // what the queued frames cost in memory (see costOf)
  bool overflowed_ = false;
  bool ownThreadWrites_ = false;
  bool closed_ = false;
};

}  // namespace kivo::web
