/*
 * Listens on a TCP port and serves HTTP/1.1 with one detached thread per accepted connection. A
 * thread loops over its connection: it reads a request, decodes the path, lets the shared router
 * fill a Context, then writes the response unless the handler already did. Requests that cannot be
 * parsed or are too large get a short raw answer and end the connection. listen must succeed
 * before serve is called, and serve returns only on an accept error it cannot wait out.
 */
#include "app/web/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace kivo::web {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;

// A write error is dropped: after a refusal the connection ends anyway, and after "100 Continue"
// the body read meets the broken socket.
void writeRaw(tcp::socket& socket, std::string_view text) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(text.data(), text.size()), ec);
}

// Announces "Connection: close", so the caller must leave its loop afterwards. The length is
// counted from the body: "400 Bad Request" gives 15.
void refuse(tcp::socket& socket, std::string_view statusLine, std::string_view body) {
  writeRaw(socket, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                               statusLine, body.size(), body));
}

// The decoded path of a request target, or nothing when the target is not a valid origin form.
std::optional<std::string> decodedPath(std::string_view target) {
  // Origin form starts with a slash, so a full URL as target is rejected. The query is left out
  // and escapes are decoded: "/page/a%20b?x=1" gives "/page/a b".
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  std::string path = url->path();
  if (path.empty()) path = "/";
  return path;
}

std::string peerHost(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

// Reads one request; false when the connection is done (closed, refused or broken).
bool readRequest(tcp::socket& socket, beast::flat_buffer& buffer, Request& out) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(kMaxBodyBytes);
  boost::system::error_code ec;
  http::read_header(socket, buffer, parser, ec);
  // The client left or reset the connection, so there is nobody to answer.
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
    return false;
  if (ec == http::error::header_limit) return refuse(socket, "431 Request Header Fields Too Large", ""), false;
  if (ec == http::error::body_limit) return refuse(socket, "413 Request Entity Too Large", ""), false;
  if (ec) return refuse(socket, "400 Bad Request", "400 Bad Request"), false;
  // Checked before "100 Continue" goes out, so a client that waits for it does not upload a body
  // that would be refused.
  if (parser.content_length() && *parser.content_length() > kMaxBodyBytes)
    return refuse(socket, "413 Request Entity Too Large", ""), false;
  auto expect = parser.get().find(http::field::expect);
  if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue"))
    writeRaw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
  // The same parser goes on with the body. A chunked body declares no length, so its limit can
  // only be hit here.
  http::read(socket, buffer, parser, ec);
  if (ec == http::error::body_limit) return refuse(socket, "413 Request Entity Too Large", ""), false;
  if (ec) return refuse(socket, "400 Bad Request", "400 Bad Request"), false;
  out = parser.release();
  return true;
}

// Serves every request of one connection until it closes.
void serveConnection(tcp::socket socket, const Engine& router) {
  // Lives as long as the connection: bytes read beyond one request are the start of the next and
  // must not be lost.
  beast::flat_buffer buffer;
  const std::string peer = peerHost(socket);
  for (;;) {
    Request request;
    if (!readRequest(socket, buffer, request)) break;
    auto path = decodedPath(request.target());
    if (!path) {
      refuse(socket, "400 Bad Request", "400 Bad Request");
      break;
    }
    Context ctx(request, socket, buffer);
    ctx.path = std::move(*path);
    router.serve(ctx, peer);
    // The handler sent its own answer, so ctx.response is not written; only keepAlive decides
    // whether another request is read.
    if (ctx.written()) {
      if (!ctx.keepAlive) break;
      continue;
    }
    // The connection stays open only if both the handler and the client want it.
    ctx.keepAlive = ctx.keepAlive && request.keep_alive();
    ctx.response.keep_alive(ctx.keepAlive);
    // Sets the length header from the body, so it must follow the last change to the body.
    ctx.response.prepare_payload();
    boost::system::error_code ec;
    http::write(socket, ctx.response, ec);
    if (ec || !ctx.keepAlive) break;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<const Engine> router) : router_(std::move(router)) {}

Error HttpServer::listen(const std::string& host, int64_t port) {
  // A client that hangs up mid-answer (send, sendfile) must end that answer, not the process;
  // tools get their default signal handling back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  // Checked before the cast to 16 bits, which would turn 65536 into 0. Port 0 itself passes: the
  // kernel then picks a free port, which boundAddress reports.
  if (port < 0 || port > 65535) return Errorf("listen tcp: address {}: invalid port", port);
  boost::system::error_code ec;
  // Takes numeric addresses only; no name is looked up, so "localhost" fails here.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Errorf("listen tcp: lookup {}: {}", host, ec.message());
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  std::string where = fmt::format("{}:{}", host, port);
  // Every descriptor is close-on-exec from its birth, so none can leak into a tool.
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Errorf("listen tcp {}: socket: {}", where, std::strerror(errno));
  acceptor_.assign(endpoint.protocol(), fd, ec);
  // Must come before bind to have an effect; it lets a restarted server bind while old connections
  // still time out.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (ec) return Errorf("listen tcp {}: bind: {}", where, ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}: listen: {}", where, ec.message());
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

Error HttpServer::serve() {
  for (;;) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    boost::system::error_code ec(fd < 0 ? errno : 0, boost::system::system_category());
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again)
      continue;
    // Out of descriptors or buffers: the pending connection stays queued, so retrying at once
    // would spin.
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // wait for descriptors to free up
      continue;
    }
    if (ec) return Errorf("accept tcp {}: {}", boundAddress(), ec.message());
    tcp::socket socket(io_);
    socket.assign(acceptor_.local_endpoint().protocol(), fd, ec);
    // The socket did not take the descriptor, so it is closed by hand.
    if (ec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // The thread owns the socket but only refers to the router and io_, so this server must
    // outlive its connections.
    std::thread(serveConnection, std::move(socket), std::cref(*router_)).detach();
  }
}

}  // namespace kivo::web
