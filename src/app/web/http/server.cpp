#include "app/web/http/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app/util/log.hpp"
#include "app/web/http/deadline_reader.hpp"
#include "app/web/http/request_head.hpp"
#include "app/web/http/write_deadline.hpp"

namespace kivo::web {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = DeadlineReader::Clock;

// Descriptors beyond one per connection: image files, tool pipes, the cache.
constexpr rlim_t kSpareDescriptors = 256;

constexpr Refusal kHeadTooLarge{"431 Request Header Fields Too Large", ""};
constexpr Refusal kBodyTooLarge{"413 Request Entity Too Large", ""};
constexpr Refusal kTooSlow{"408 Request Timeout", ""};
constexpr Refusal kBodiesBusy{"503 Service Unavailable\r\nRetry-After: 1",
                              "503 Service Unavailable: too many large requests at once; try again\n"};
constexpr Refusal kOtherUser{"403 Forbidden", "403 Forbidden: this server serves its own user only\n"};
// How long a refused client may take to finish sending what it had begun, so that it reads the
// refusal rather than a reset connection.
constexpr std::chrono::seconds kRefusalLinger{1};
constexpr size_t kRefusalDrainBytes = 1 << 16;

void writeRaw(tcp::socket& socket, std::string_view text) {
  DeadlineWriter stream(socket);
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(text.data(), text.size()), ec);
}

void refuse(tcp::socket& socket, const Refusal& refusal) {
  writeRaw(socket, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                               refusal.statusLine, refusal.body.size(), refusal.body));
}

// The decoded path of a request target, or nothing when the target is not a valid origin form.
std::optional<std::string> decodedPath(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  std::string path = url->path();
  if (path.empty()) path = "/";
  return path;
}

// The answer to a request that could not be read, or nothing when the connection just ends.
std::optional<Refusal> readFailure(const boost::system::error_code& ec, bool gotSome) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
    return std::nullopt;
  if (ec == asio::error::timed_out) return gotSome ? std::optional(kTooSlow) : std::nullopt;
  if (ec == http::error::header_limit) return kHeadTooLarge;
  if (ec == http::error::body_limit) return kBodyTooLarge;
  if (ec == http::error::bad_transfer_encoding) return kNotImplemented;  // e.g. "chunked" twice
  return kBadRequest;
}

// now + wait, or the end of time when that is too far to represent.
Clock::time_point after(std::chrono::seconds wait) {
  auto now = Clock::now();
  if (wait >= std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + wait;
}

// Says why, then discards what the client still sends, until it closes, up to limit bytes or the
// stream's deadline: closing with unread bytes would reset the connection and lose the answer.
void refuseAndLinger(tcp::socket& socket, DeadlineReader& stream, const Refusal& refusal,
                     std::uint64_t limit) {
  refuse(socket, refusal);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  for (std::uint64_t drained = 0; drained < limit;) {
    size_t n = stream.read_some(asio::buffer(sink), ec);
    if (ec) break;
    drained += n;
  }
}

// Another user's connection, turned away before anything of it is read.
void turnAway(tcp::socket& socket) {
  DeadlineReader stream(socket);
  stream.expiresAt(Clock::now() + kRefusalLinger);
  refuseAndLinger(socket, stream, kOtherUser, kRefusalDrainBytes);
}

// Reads one request, its body within the route's limit and within what the budget has left
// (body holds that share until the request is answered); false when the connection is done
// (closed, refused, broken or too slow).
bool readRequest(tcp::socket& socket, DeadlineReader& stream, beast::flat_buffer& buffer,
                 const Engine& router, BodyBudget& budget, BodyBudget::Share& body, Request& out) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);  // the head is read first: its route sets the limit
  boost::system::error_code ec;
  auto failed = [&] {
    if (auto refusal = readFailure(ec, parser.got_some())) refuse(socket, *refusal);
    return false;
  };
  http::read_header(stream, buffer, parser, ec);
  if (ec) return failed();
  if (auto refusal = headRefusal(parser.get())) return refuse(socket, *refusal), false;
  auto path = decodedPath(parser.get().target());
  const std::uint64_t limit = path ? router.bodyLimit(parser.get().method(), *path) : kOtherBodyLimit;
  parser.body_limit(limit);
  if (parser.content_length() && *parser.content_length() > limit)
    return refuse(socket, kBodyTooLarge), false;
  // A chunked body tells its size only at its end: it may take up to the limit.
  const std::uint64_t size = parser.content_length() ? *parser.content_length()
                             : parser.chunked()      ? limit
                                                     : 0;
  if (!budget.take(size, body)) {
    log::warn("[http] a request body of {} bytes waits for none: bodies being read hold the budget", size);
    return refuseAndLinger(socket, stream, kBodiesBusy, size), false;
  }
  auto expect = parser.get().find(http::field::expect);
  if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue"))
    writeRaw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
  http::read(stream, buffer, parser, ec);
  if (ec) return failed();
  out = parser.release();
  return true;
}

// Answers one request that was read whole; false when the connection is to end after it.
bool answer(tcp::socket& socket, beast::flat_buffer& buffer, Request& request, const Engine& router,
            const std::string& peer) {
  auto path = decodedPath(request.target());
  if (!path) return refuse(socket, kBadRequest), false;
  Context ctx(request, socket, buffer);
  ctx.path = std::move(*path);
  router.serve(ctx, peer);
  if (ctx.written()) return ctx.keepAlive;
  ctx.keepAlive = ctx.keepAlive && request.keep_alive();
  ctx.response.keep_alive(ctx.keepAlive);
  ctx.response.prepare_payload();
  DeadlineWriter stream(socket);
  boost::system::error_code ec;
  http::write(stream, ctx.response, ec);
  return !ec && ctx.keepAlive;
}

// The server's end of a connection accepted by a listener bound to listening.
tcp::endpoint serverEnd(const tcp::socket& socket, const tcp::endpoint& listening) {
  // A listener on one address accepts every connection on that very address and port.
  if (!listening.address().is_unspecified()) return listening;
  boost::system::error_code ec;
  auto end = socket.local_endpoint(ec);
  return ec ? listening : end;
}

// Serves every request of one connection until it closes or misses a deadline; client and server
// are its two ends.
void serveConnection(tcp::socket& socket, const tcp::endpoint& client, const tcp::endpoint& server,
                     const Engine& router, const ServerLimits& limits, const PeerUsers* peers,
                     BodyBudget& budget) {
  if (peers && !peers->admits(client, server)) return turnAway(socket);
  beast::flat_buffer buffer;
  const std::string peer = client.address().to_string();
  DeadlineReader stream(socket);
  stream.expiresAt(after(limits.readTimeout));
  for (;;) {
    BodyBudget::Share body;  // declared first, so given back after the request has gone
    Request request;
    if (!readRequest(socket, stream, buffer, router, budget, body, request)) break;
    if (!answer(socket, buffer, request, router, peer)) break;
    if (buffer.size() == 0) {  // no pipelined request: wait idle for the next one
      buffer.shrink_to_fit();  // idle connections may be many; keep them small
      stream.expiresAt(after(limits.idleTimeout));
      if (!stream.waitReadable()) break;
    }
    stream.expiresAt(after(limits.readTimeout));
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Each connection holds a descriptor, and the usual soft limit (1024) is below the default bound
// on connections; the hard limit is what the system allows.
void raiseDescriptorLimit(std::int64_t connections) {
  rlimit limit{};
  rlim_t want = static_cast<rlim_t>(connections) + kSpareDescriptors;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want)
    return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One place among the connections served at once, given back when the connection ends.
class Place {
 public:
  explicit Place(std::counting_semaphore<>& places) : places_(&places) { places_->acquire(); }
  Place(Place&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (places_) places_->release();
  }

 private:
  std::counting_semaphore<>* places_;
};

}  // namespace

// The place is declared first so that it is given back only after the socket has closed.
struct HttpServer::Connection {
  Place place;
  tcp::socket socket;
  tcp::endpoint client;  // as accept told it
};

HttpServer::HttpServer(std::shared_ptr<const Engine> router, ServerLimits limits)
    : router_(std::move(router)),
      limits_(limits),
      places_(static_cast<std::ptrdiff_t>(limits.maxConnections)) {}

Error HttpServer::listen(const std::string& host, int64_t port) {
  // A client that hangs up mid-answer (send, sendfile) must end that answer, not the process;
  // tools get their default signal handling back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit(limits_.maxConnections);
  if (port < 0 || port > 65535) return Errorf("listen tcp: address {}: invalid port", port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Errorf("listen tcp: lookup {}: {}", host, ec.message());
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  std::string where = fmt::format("{}:{}", host, port);
  // Every descriptor is close-on-exec from its birth, so none can leak into a tool.
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Errorf("listen tcp {}: socket: {}", where, std::strerror(errno));
  acceptor_.assign(endpoint.protocol(), fd, ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (ec) return Errorf("listen tcp {}: bind: {}", where, ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}: listen: {}", where, ec.message());
  listening_ = acceptor_.local_endpoint(ec);
  if (ec) return Errorf("listen tcp {}: {}", where, ec.message());
  return {};
}

std::string HttpServer::boundAddress() const {
  boost::system::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? std::string() : endpointText(endpoint);
}

bool HttpServer::loopback() const {
  boost::system::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return !ec && endpoint.address().is_loopback();
}

void HttpServer::start(const std::shared_ptr<Connection>& connection) {
  try {
    std::thread([connection, listening = listening_, router = router_, limits = limits_, peers = peers_,
                 bodies = bodies_] {
      const tcp::endpoint server = serverEnd(connection->socket, listening);
      serveConnection(connection->socket, connection->client, server, *router, limits, peers.get(), *bodies);
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads (the process limit, memory): this client is turned away, the server stays.
    log::error("[http] no thread for a connection from {}: {}; closed",
               connection->client.address().to_string(), e.what());
  }
}

Error HttpServer::serve() {
  for (;;) {
    Place place(places_);  // waits while the bound is reached; further clients wait in the backlog
    tcp::endpoint client;
    socklen_t clientSize = static_cast<socklen_t>(client.capacity());
    int fd = ::accept4(acceptor_.native_handle(), client.data(), &clientSize, SOCK_CLOEXEC);
    boost::system::error_code ec(fd < 0 ? errno : 0, boost::system::system_category());
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again)
      continue;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // wait for descriptors to free up
      continue;
    }
    if (ec && stopping_.load()) return {};
    if (ec) return Errorf("accept tcp {}: {}", boundAddress(), ec.message());
    client.resize(clientSize);
    tcp::socket socket(io_);
    socket.assign(listening_.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    setWriteDeadline(fd, limits_.writeTimeout);
    start(std::make_shared<Connection>(Connection{std::move(place), std::move(socket), client}));
  }
}

void HttpServer::admitOnly(std::vector<uid_t> users) {
  peers_ = std::make_shared<PeerUsers>(std::move(users));
}

void HttpServer::stopAccepting() {
  stopping_.store(true);
  ::shutdown(acceptor_.native_handle(), SHUT_RD);  // ends the accept that waits
}

}  // namespace kivo::web
