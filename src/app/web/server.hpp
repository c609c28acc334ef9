// The HTTP/1.1 server: one thread per connection, so a handler that waits (on an image's lock,
// on a WebSocket peer) never stalls other connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/util/error.hpp"
#include "app/web/engine.hpp"

namespace kivo::web {

inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Engine> router);

  // Opens the listener on host:port; port 0 lets the system choose.
  Error listen(const std::string& host, int64_t port);
  // The address actually bound, "host:port".
  std::string boundAddress() const;
  bool loopback() const;
  // Accepts connections until the listener fails.
  Error serve();

 private:
  std::shared_ptr<const Engine> router_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
};

}  // namespace kivo::web
