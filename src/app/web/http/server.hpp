// The HTTP/1.1 server: one thread per connection, so a handler that waits (on an image's lock,
// on a WebSocket peer) never stalls other connections. The number of connections served at once
// is bounded, and so is the time a client may take to send a request or to take an answer, so
// neither many clients nor slow ones can use up the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/util/error.hpp"
#include "app/web/http/body_budget.hpp"
#include "app/web/http/engine.hpp"
#include "app/web/http/peer_users.hpp"

namespace kivo::web {

struct ServerLimits {
  // Connections served at once; the accept loop waits while this many are open.
  std::int64_t maxConnections = 4096;
  // A request's head and body must arrive within this, counted from its first byte (for the
  // first request of a connection, from the connection's start).
  std::chrono::seconds readTimeout{30};
  // A kept-alive connection is closed when its next request has not begun within this.
  std::chrono::seconds idleTimeout{60};
  // An answer (a file download included) whose bytes the client takes none of for this long ends
  // its connection.
  std::chrono::seconds writeTimeout{30};
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Engine> router, ServerLimits limits);

  // Opens the listener on host:port; port 0 lets the system choose.
  Error listen(const std::string& host, int64_t port);
  // The address actually bound, "host:port".
  std::string boundAddress() const;
  bool loopback() const;
  // Accepts connections until the listener fails (an error) or stopAccepting is called (none).
  Error serve();
  // Any thread: new connections are refused from now on; those open are served on.
  void stopAccepting();
  // Before serve: connections from local users other than these are refused unread.
  void admitOnly(std::vector<uid_t> users);

 private:
  struct Connection;
  // Serves the connection on a thread of its own, or closes it when no thread can be started.
  void start(const std::shared_ptr<Connection>& connection);

  std::shared_ptr<const Engine> router_;
  std::shared_ptr<const PeerUsers> peers_;  // none: every local user is served
  std::shared_ptr<BodyBudget> bodies_ = std::make_shared<BodyBudget>(kBodyBudget);
  const ServerLimits limits_;
  std::counting_semaphore<> places_;  // connections that may still be opened
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::ip::tcp::endpoint listening_;  // the address bound, set by listen
  std::atomic<bool> stopping_{false};
};

}  // namespace kivo::web
