// Reading from a connection no later than a deadline, as a stream that Beast's synchronous reads
// take: a client that sends slowly, or nothing at all, cannot hold its thread past the deadline.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

namespace kivo::web {

class DeadlineReader {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineReader(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  void expiresAt(Clock::time_point deadline) { deadline_ = deadline; }

  // Waits until the connection has bytes (or its end) to read; false once the deadline passed.
  bool waitReadable() const;

  // A whole total for the request, not a limit per read: a client that trickles one byte at a
  // time gets no more time than one that sends nothing. Fails with timed_out at the deadline.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!waitReadable()) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace kivo::web
