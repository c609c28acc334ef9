/*
 * Speaks the WebSocket protocol over a plain blocking socket, so that tests control the bytes
 * sent. lengthBytes builds the frame header for both clientFrame and clientFrameHeader.
 * RawWsClient performs the handshake in its constructor and keeps received bytes in pending_, from
 * which readFrame cuts whole frames. Reads first wait in waitReadable, which is what holds them to
 * their deadline.
 */
#include "support/ws_raw.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>

#include "app/web/http/context.hpp"

namespace kivo::testing {
namespace {

// With a fixed key the same payload gives the same frame bytes on each run.
constexpr unsigned char kMaskKey[4] = {0x12, 0x34, 0x56, 0x78};

// Writes the first byte, then the length in the shortest of three forms, with the mask bit in the
// top bit of the second byte. Masked, a length of 5 becomes 0x85; 300 becomes 0xFE 0x01 0x2C;
// anything above 65535 takes the marker 127 and eight bytes, highest first.
std::string lengthBytes(unsigned char first, bool masked, uint64_t length) {
  std::string out(1, static_cast<char>(first));
  unsigned char maskBit = masked ? 0x80 : 0;
  if (length < 126) {
    out += static_cast<char>(maskBit | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  return out;
}

// Returns a positive number when there is something to read, 0 at the deadline and a negative
// number on error; callers treat the last two alike. A passed deadline must not reach poll, where
// a negative timeout means waiting forever.
int waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count()));
}

// receiveBuffer > 0 is set before connecting, so that the window the server sees is small
// from the start.
int connectLoopback(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may accept part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string handshakeAnswer(int port, const std::string& request, std::chrono::milliseconds timeout) {
  util::UniqueFd owner(connectLoopback(port));
  int fd = owner.get();
  sendAll(fd, request);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  char chunk[4096];
  // An accepted handshake leaves the connection open, so reading stops at the end of its head. Any
  // other answer is read until the close or the deadline, body included.
  while (!(answer.rfind("HTTP/1.1 101 ", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos)) {
    if (waitReadable(fd, deadline) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  return answer;
}

// Example: opcode 1 with payload "Hi" gives 0x81 0x82, the four key bytes, then 0x5A 0x5D, which
// is 0x48 ^ 0x12 and 0x69 ^ 0x34.
std::string clientFrame(int opcode, std::string_view payload, bool fin, bool masked) {
  std::string out =
      lengthBytes(static_cast<unsigned char>((fin ? 0x80 : 0) | opcode), masked, payload.size());
  if (!masked) return out + std::string(payload);
  out.append(reinterpret_cast<const char*>(kMaskKey), 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ kMaskKey[i % 4]);
  return out;
}

std::string clientFrameHeader(int opcode, uint64_t length) {
  return lengthBytes(static_cast<unsigned char>(0x80 | opcode), true, length) + std::string(4, '\0');
}

RawWsClient::RawWsClient(int port, int receiveBuffer, std::string_view sentWithRequest) {
  fd_.reset(connectLoopback(port, receiveBuffer));
  send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://localhost\r\n\r\n" +
      std::string(sentWithRequest));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t end;
  // Asking for one byte more than is held means waiting for whatever arrives next, since the
  // length of the head is not known beforehand.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(pending_.size() + 1, deadline)) throw std::runtime_error("no handshake answer: " + pending_);
  if (pending_.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("handshake refused: " + pending_);
  // The server's first frames may have arrived together with the head, so just the head is removed
  // and the rest stays for readFrame.
  pending_.erase(0, end + 4);
}

bool RawWsClient::send(std::string_view bytes) { return sendAll(fd_.get(), bytes); }

// need is the total that pending_ must hold, not an additional amount. A recv may bring more than
// that, and the surplus stays for later frames.
bool RawWsClient::fill(size_t need, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (pending_.size() < need) {
    if (waitReadable(fd_.get(), deadline) <= 0) return false;
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Waits in three steps: the two fixed bytes, the full header, then the payload. Nothing leaves
// pending_ before the frame is complete, so after a timeout a later call resumes at the same
// frame.
std::optional<ServerFrame> RawWsClient::readFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  // The cast keeps bytes from 0x80 upwards from turning negative where char is signed.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(pending_[i]); };
  uint64_t length = byte(1) & 0x7F;
  // A length field of 126 without a mask makes a header of 2 + 2 = 4 bytes, and 127 makes 2 + 8 =
  // 10; a mask key adds 4.
  size_t header = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((byte(1) & 0x80) ? 4 : 0);
  if (!fill(header, deadline)) return std::nullopt;
  if (length >= 126) {
    size_t extended = length == 126 ? 2 : 8;
    length = 0;
    for (size_t i = 0; i < extended; ++i) length = (length << 8) | byte(2 + i);
  }
  if (!fill(header + length, deadline)) return std::nullopt;
  // A masked payload is reported as received, without undoing the mask.
  ServerFrame frame{(byte(0) & 0x80) != 0, byte(0) & 0x0F, (byte(1) & 0x80) != 0,
                    pending_.substr(header, length)};
  pending_.erase(0, header + length);
  return frame;
}

std::optional<std::string> RawWsClient::readUntilClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    if (waitReadable(fd_.get(), deadline) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close and a reset both count as closed. The result starts with bytes left over
    // from earlier reads, and pending_ is left empty.
    if (n <= 0) return std::exchange(pending_, {});
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

std::string RawWsClient::localAddress() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return web::endpointText(
      {boost::asio::ip::make_address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)});
}

}  // namespace kivo::testing
