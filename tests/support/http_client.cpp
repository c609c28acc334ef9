/*
 * Talks to a server on the loopback address at three levels of control. request sends a
 * well-formed message and parses the answer with Beast; rawExchange sends the given bytes and
 * collects the reply unparsed; RawConnection keeps a socket open across calls. In RawConnection,
 * the reading methods all go through readOnce, which adds to received_ and remembers a close in
 * closed_, so each continues where the last one stopped.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

namespace kivo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpAnswer request(int port, http::verb method, const std::string& target, const std::string& body,
                   const Headers& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces a field of the same name, so a caller can override Host, and the last of several
  // equal names wins.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Adds the Content-Length. An empty POST gets one of 0, while an empty GET goes out without.
  if (!body.empty() || method == http::verb::post) req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the body limit of the parser to 1 GiB, since its default would reject large downloads.
  parser.body_limit(1ull << 30);
  // An answer to HEAD may announce a length but carries no body; without skip the read would wait
  // for bytes that never come.
  if (method == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  HttpAnswer answer;
  answer.status = res.result_int();
  // insert keeps repeated fields side by side, where set would leave only the last.
  for (const auto& field : res) answer.headers.insert(field.name_string(), field.value());
  answer.body = res.body();
  return answer;
}

std::string rawExchange(int port, const std::string& bytes, int timeoutMs) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(socket, asio::buffer(bytes));
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. The limit applies
  // to each recv, so it starts afresh after every chunk.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The kernel may accept only part of the bytes, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

RawConnection::Read RawConnection::readOnce(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return Read::Closed;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of giving up early. Past the deadline the
    // wait is 0, which still picks up data that has already arrived.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd_.get(), POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Read::Timeout;
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // an orderly close, or a reset of a connection the server dropped
      closed_ = true;
      return Read::Closed;
    }
    received_.append(chunk, static_cast<size_t>(n));
    return Read::Bytes;
  }
}

bool RawConnection::readUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes from earlier reads are searched first, so a needle already received needs no waiting,
  // and one split across two chunks is found.
  while (received_.find(needle) == std::string::npos)
    if (readOnce(deadline) != Read::Bytes) return false;
  return true;
}

std::optional<std::string> RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Read r = readOnce(deadline);
    if (r == Read::Closed) return received_;
    if (r == Read::Timeout) return std::nullopt;
  }
}

bool RawConnection::heardFrom(std::chrono::milliseconds timeout) {
  // Reads only when nothing is known yet. After take() has emptied received_, this waits for new
  // bytes or a close.
  return !received_.empty() || closed_ ||
         readOnce(std::chrono::steady_clock::now() + timeout) != Read::Timeout;
}

}  // namespace kivo::testing
