#include "app/web/socket_send.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kivo::web {
namespace {

// sendfile on a connection the peer has closed raises SIGPIPE, which would end the process.
// The signal is blocked on this thread while sending, and one raised meanwhile is taken off the
// thread before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

// Waits until the socket can take more bytes (only needed when it is non-blocking).
bool awaitWritable(int socket) {
  pollfd p{socket, POLLOUT, 0};
  int rc;
  do rc = ::poll(&p, 1, -1);
  while (rc < 0 && errno == EINTR);
  return rc > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// What to do after a failed call: retry, or give up.
bool retryable(int socket) {
  if (errno == EINTR) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return awaitWritable(socket);
  return false;
}

// The kernel moves at most this much per sendfile call.
constexpr std::int64_t kMaxSendfileChunk = 0x7ffff000;

}  // namespace

bool SendText(int socket, std::string_view bytes, bool more) {
  int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), flags);
    if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
    else if (n < 0 && retryable(socket)) continue;
    else return false;
  }
  return true;
}

bool SendFileSlice(int socket, int file, std::int64_t offset, std::int64_t length) {
  SigpipeBlock quietPipe;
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
