#include "app/web/ws/channel.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/write.hpp>

#include "app/util/log.hpp"
#include "app/web/http/request_policy.hpp"
#include "app/web/ws/broadcast.hpp"
#include "app/web/ws/frame.hpp"
#include "app/web/ws/handshake.hpp"
#include "app/web/ws/peer_watch.hpp"

namespace kivo::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr size_t kReadChunk = 4096;
constexpr uint16_t kProtocolError = 1002;
// A client that broke the protocol is told why, but not waited for longer than this.
constexpr auto kCloseFlushLimit = 1s;

// Longer would overflow the clock's arithmetic; a year of silence is as good as none.
constexpr std::chrono::seconds kLongestPingInterval = std::chrono::hours(24 * 365);
std::atomic<std::chrono::seconds::rep> gPingSeconds{30};

const Frame& dotFrame() {
  static const Frame frame = std::make_shared<const std::string>(textFrame("."));
  return frame;
}

const Frame& silencePing() {
  static const Frame frame = std::make_shared<const std::string>(pingFrame());
  return frame;
}

// Milliseconds from now until then, as poll takes them.
int pollTimeout(PeerWatch::Clock::time_point then, PeerWatch::Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Any other sub-protocol, or none, is the original channel.
Channel channelFor(std::string_view protocol) {
  if (protocol == kExtendedProtocol) return Channel::Extended;
  if (protocol == kBatchedProtocol) return Channel::Batched;
  return Channel::Original;
}

std::string peerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpointText(endpoint);
}

// One connection's receive loop; run() gives the failure that ended it.
class ReceiveLoop {
 public:
  ReceiveLoop(int socketFd, WsConnection& connection)
      : fd_(socketFd),
        connection_(connection),
        watch_(std::chrono::seconds(gPingSeconds.load()), PeerWatch::Clock::now()) {}

  std::string run(boost::beast::flat_buffer& pending) {
    auto bytes = pending.data();
    std::optional<std::string> end = take(static_cast<const char*>(bytes.data()), bytes.size());
    pending.consume(pending.size());
    pending.shrink_to_fit();  // idle connections are many; keep them small
    while (!end) end = turn();
    return *end;
  }

 private:
  // One wait for the socket or the queue, and whatever follows from it.
  std::optional<std::string> turn() {
    if (connection_.overflowed()) {
      log::warn("[ws] drop {}: more than {} bytes unsent", connection_.peer(), kMaxUnsentBytes);
      return "websocket: send queue exceeds limit";
    }
    auto now = PeerWatch::Clock::now();
    switch (watch_.check(now)) {
      case PeerWatch::Due::Nothing: break;
      case PeerWatch::Due::Ping: connection_.send(silencePing()); break;
      case PeerWatch::Due::GiveUp:
        log::warn("[ws] drop {}: no answer to a ping within {}s", connection_.peer(),
                  std::chrono::duration_cast<std::chrono::seconds>(watch_.interval()).count());
        return "websocket: no answer to ping";
    }
    // The writer thread writes, unless the socket was full: then this thread waits until it
    // takes more, so that a slow client holds up no one else.
    if (connection_.ownThreadWrites()) connection_.writeSome();
    auto waitFor = static_cast<short>(POLLIN | (connection_.ownThreadWrites() ? POLLOUT : 0));
    pollfd watched[2] = {{fd_, waitFor, 0}, {connection_.wakeFd(), POLLIN, 0}};
    if (::poll(watched, 2, pollTimeout(watch_.nextCheck(), now)) < 0) {
      if (errno == EINTR) return std::nullopt;
      return fmt::format("poll: {}", std::strerror(errno));
    }
    if (watched[1].revents) connection_.consumeWake();
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) return receive();
    return std::nullopt;
  }

  std::optional<std::string> receive() {
    char chunk[kReadChunk];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n == 0) return reader_.midFrame() ? "unexpected EOF" : "EOF";
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      return fmt::format("read: {}", std::strerror(errno));
    }
    watch_.heard(PeerWatch::Clock::now());
    return take(chunk, static_cast<size_t>(n));
  }

  std::optional<std::string> take(const char* data, size_t size) {
    std::optional<std::string> end;
    reader_.feed(data, size, [&](const FrameEvent& event) { end = onFrame(event); });
    return end;
  }

  std::optional<std::string> onFrame(const FrameEvent& event) {
    switch (event.kind) {
      case FrameEvent::Kind::Message:
        if (event.length == 1 && event.payload == ".") connection_.send(dotFrame());
        return std::nullopt;
      case FrameEvent::Kind::Ping:
        connection_.send(std::make_shared<const std::string>(pongFrame(event.payload)));
        return std::nullopt;
      case FrameEvent::Kind::Close: return "EOF";
      case FrameEvent::Kind::ProtocolError:
        connection_.send(std::make_shared<const std::string>(closeFrame(kProtocolError)));
        flushBriefly();
        return "EOF";
      case FrameEvent::Kind::TooLarge: return "websocket: frame payload size exceeds limit";
    }
    return std::nullopt;
  }

  // Sends what is queued (the close frame last) unless the client does not take it in time.
  void flushBriefly() {
    auto deadline = std::chrono::steady_clock::now() + kCloseFlushLimit;
    while (connection_.hasUnsent() && connection_.writeSome() && connection_.hasUnsent()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd writable{fd_, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) <= 0) return;
    }
  }

  const int fd_;
  WsConnection& connection_;
  FrameReader reader_;
  PeerWatch watch_;
};

}  // namespace

void setPingInterval(std::chrono::seconds interval) {
  gPingSeconds = std::clamp(interval, std::chrono::seconds(1), kLongestPingInterval).count();
}

void WebSocketAPI(int socketFd, boost::beast::flat_buffer& pending,
                  const std::shared_ptr<WsConnection>& connection) {
  log::info("[ws] +++ {}", connection->peer());
  addClient(connection);
  std::string failure = ReceiveLoop(socketFd, *connection).run(pending);
  // A client that closes or goes away is the normal end of a connection, not a fault of ours.
  log::info("[ws] !!! {}", failure);
  removeClient(connection);
  connection->close();
  log::info("[ws] xxx {}", connection->peer());
}

void WebSocket(Context& ctx) {
  HandshakeAnswer answer = answerHandshake(ctx.request, requestPolicy());
  if (answer.policyRefusal) ctx.recordError(*answer.policyRefusal);
  std::shared_ptr<WsConnection> connection;
  if (answer.accepted)
    connection = std::make_shared<WsConnection>(peerAddress(ctx.socket), ctx.socket.native_handle(),
                                                channelFor(answer.protocol));
  ctx.wroteItself(200, false);
  boost::system::error_code ec;
  asio::write(ctx.socket, asio::buffer(answer.text), ec);
  if (ec || !connection) return;
  ctx.socket.non_blocking(true, ec);
  if (ec) return;
  WebSocketAPI(ctx.socket.native_handle(), ctx.buffer, connection);
  ctx.socket.non_blocking(false, ec);
}

}  // namespace kivo::web
