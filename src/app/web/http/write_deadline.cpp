/*
 * Puts a send timeout on a socket and turns the errno of a write that ran into it into a plain
 * timed_out error. The send loop hands its failures to the deadline check, which reads the timeout
 * back from the socket itself, so no deadline is stored on this side.
 */
#include "app/web/http/write_deadline.hpp"

#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/util/log.hpp"
#include "app/web/http/context.hpp"

namespace kivo::web {

void setWriteDeadline(int socket, std::chrono::seconds deadline) {
  timeval wait{.tv_sec = static_cast<time_t>(deadline.count()), .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

bool missedWriteDeadline(int socket, int err) {
  if (err != EAGAIN && err != EWOULDBLOCK) return false;
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK)) return false;  // merely full for now
  timeval wait{};
  socklen_t size = sizeof wait;
  // A zero timeout means the socket waits without limit, so EAGAIN then has another cause.
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, &size) != 0 ||
      (wait.tv_sec == 0 && wait.tv_usec == 0))
    return false;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  std::string who = "a client";
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) {
    boost::asio::ip::tcp::endpoint endpoint;
    // The endpoint must know the address length before the raw bytes are copied in.
    endpoint.resize(peerSize);
    std::memcpy(endpoint.data(), &peer, peerSize);
    who = endpointText(endpoint);
  }
  log::warn("[http] {} took nothing of its answer for {} s; connection closed", who, wait.tv_sec);
  return true;
}

std::size_t DeadlineWriter::send(iovec* parts, std::size_t count, boost::system::error_code& ec) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  for (;;) {
    // One call may take only part of the bytes: the count goes back and the caller sends the rest.
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, not a signal.
    ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = missedWriteDeadline(socket_.native_handle(), errno)
             ? boost::system::error_code(boost::asio::error::timed_out)
             : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace kivo::web
