// The write deadline of a connection: an answer whose bytes the client takes none of for that
// long fails, and the connection is closed, so a client that sends requests and never reads the
// answers cannot hold its thread and its place. The deadline is the socket's send timeout, so it
// holds for every blocking write on the connection, the kernel's file copies included.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

namespace kivo::web {

// A blocking write on the socket that moves nothing for this long fails with EAGAIN.
void setWriteDeadline(int socket, std::chrono::seconds deadline);

// Whether a write that failed with err on this socket failed at its write deadline; the
// connection is then to be closed, which this logs.
bool missedWriteDeadline(int socket, int err);

// Writes on a connection under its write deadline, as a stream that Beast's synchronous writes
// take (Asio's own writes would wait on for the socket after the deadline).
class DeadlineWriter {
 public:
  explicit DeadlineWriter(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    iovec parts[kMostParts];
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMostParts; ++it) {
      boost::asio::const_buffer part(*it);
      parts[count++] = {const_cast<void*>(part.data()), part.size()};
    }
    return send(parts, count, ec);
  }

  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr std::size_t kMostParts = 16;
  // Fails with timed_out at the deadline.
  std::size_t send(iovec* parts, std::size_t count, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
};

}  // namespace kivo::web
