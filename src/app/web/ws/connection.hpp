// One WebSocket connection's outbound side: an ordered queue of frames that any thread may add
// to without waiting. A frame shared by many connections (an event) is queued by reference, never
// copied. The queue is drained onto the socket by the shared writer thread (writer_thread.hpp),
// which a connection calls on only when its queue goes from empty to not empty; when the socket
// is full, the connection's own thread takes over, waits until the socket takes more and writes
// the rest, then hands back. A client that stops reading cannot make its queue grow without
// bound: once what its queue holds costs more than kMaxUnsentBytes of memory, the connection is
// marked for dropping instead.
//
// A client of the batched channel is queued its events as their JSON text; the writer joins the
// events queued one after another into one message, a JSON array, when it takes them off the queue.
// While events stream in, such a client is written to at most once per kBatchInterval, so that a
// stream reaches it as a few messages a display frame instead of one per event; an event after a
// quiet spell goes out at once.
#pragma once

#include <chrono>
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

// Half a frame of a 60 Hz display: what an event of a stream may wait to join the next ones.
inline constexpr std::chrono::milliseconds kBatchInterval{8};

using Frame = std::shared_ptr<const std::string>;

// What a connection is sent of the events (handshake.hpp names the sub-protocols).
enum class Channel {
  Original,  // the first three kinds, as the first front-ends knew them
  Extended,  // every kind, one message each
  Batched,   // every kind, the events queued together in one message
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  // socketFd: the connection's non-blocking socket, which its owner keeps open until close().
  WsConnection(std::string peer, int socketFd, Channel channel = Channel::Original);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The peer's "host:port".
  const std::string& peer() const { return peer_; }
  Channel channel() const { return channel_; }

  // Any thread: queues a frame behind everything queued before; never waits for the network.
  // Ignored once the connection is overflowing or closed.
  void send(Frame frame);
  // The same for an event's JSON text on the batched channel: it goes out as an element of an
  // array message, with the events queued right before and after it.
  void sendEvent(Frame json);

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
  // A frame to write, or an event's JSON text still to be joined into one.
  struct Queued {
    Frame bytes;
    bool event = false;
  };

  void queue(Queued entry);
  void wake();
  void packEvents();

  const std::string peer_;
  const int socketFd_;
  const Channel channel_;
  util::UniqueFd wake_;  // an eventfd

  // Held for a whole write, so that one writer at a time takes frames off the queue, and by
  // close(), so that no write is under way once the socket may be closed. Taken before mu_.
  std::mutex writeMu_;

  // Guards queue_, headWritten_, unsentCost_, lastWrite_, overflowed_, ownThreadWrites_ and closed_. Frames
  // are only ever removed under writeMu_, so the bytes of queued frames stay put while the writer
  // sends them outside this lock.
  std::mutex mu_;
  std::deque<Queued> queue_;
  size_t headWritten_ = 0;                           // bytes of queue_.front() already on the wire
  size_t unsentCost_ = 0;                            // what the queued frames cost in memory (see costOf)
  std::chrono::steady_clock::time_point lastWrite_;  // of bytes to the socket
  bool overflowed_ = false;
  bool ownThreadWrites_ = false;
  bool closed_ = false;
};

}  // namespace kivo::web
