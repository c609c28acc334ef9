#include "app/web/files/socket_send.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "app/web/http/write_deadline.hpp"

namespace kivo::web {
namespace {

// Waits until the socket can take more bytes (only needed when it is non-blocking).
bool awaitWritable(int socket) {
  pollfd p{socket, POLLOUT, 0};
  int rc;
  do rc = ::poll(&p, 1, -1);
  while (rc < 0 && errno == EINTR);
  return rc > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// What to do after a failed call: retry, or give up. A blocking socket that is full has
// missed its write deadline: the client stopped reading.
bool retryable(int socket) {
  if (errno == EINTR) return true;
  if (missedWriteDeadline(socket, errno)) return false;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return awaitWritable(socket);
  return false;
}

// The kernel moves at most this much per sendfile call.
constexpr std::int64_t kMaxSendfileChunk = 0x7ffff000;

}  // namespace

bool sendText(int socket, std::string_view bytes, bool more) {
  int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), flags);
    if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
    else if (n < 0 && retryable(socket)) continue;
    else return false;
  }
  return true;
}

bool sendFileSlice(int socket, int file, std::int64_t offset, std::int64_t length) {
  off_t position = offset;
  std::int64_t left = length;
  while (left > 0) {
    ssize_t n = ::sendfile(socket, file, &position, static_cast<size_t>(std::min(left, kMaxSendfileChunk)));
    if (n > 0) left -= n;
    else if (n < 0 && retryable(socket)) continue;
    else return false;  // n == 0: the file is shorter than it was
  }
  return true;
}

}  // namespace kivo::web
