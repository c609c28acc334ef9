// A WebSocket client that writes frames byte by byte, for the cases a well-behaved library will
// not produce: unmasked frames, lying lengths, bare continuation frames, a client that stops
// reading. Every wait has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/unique_fd.hpp"

namespace kivo::testing {

using namespace std::chrono_literals;

// The opcodes of RFC 6455.
enum Opcode : int {
  kContinuationOp = 0,
  kTextOp = 1,
  kBinaryOp = 2,
  kCloseOp = 8,
  kPingOp = 9,
  kPongOp = 10
};

struct ServerFrame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

// A client frame: masked unless told otherwise.
std::string clientFrame(int opcode, std::string_view payload, bool fin = true, bool masked = true);
// Only the header of a masked frame that announces length payload bytes. Its mask key is all
// zeros, so the payload bytes follow unchanged.
std::string clientFrameHeader(int opcode, uint64_t length);

// Sends one handshake request and returns the answer: everything up to the server closing the
// connection, or for an accepted handshake the answer's head up to its empty line.
std::string handshakeAnswer(int port, const std::string& request, std::chrono::milliseconds timeout = 10s);

class RawWsClient {
 public:
  // Connects to "/ws" with Origin http://localhost and reads the 101 answer; throws when the
  // answer is anything else. receiveBuffer > 0 shrinks the socket's receive buffer first;
  // sentWithRequest goes out in the same write as the handshake request.
  explicit RawWsClient(int port, int receiveBuffer = 0, std::string_view sentWithRequest = "");
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // Writes all bytes; false when the connection failed (for example after the server dropped it).
  bool send(std::string_view bytes);
  // The next complete frame from the server; nothing at the deadline or when the server closed.
  std::optional<ServerFrame> readFrame(std::chrono::milliseconds timeout = 10s);
  // Everything the server sends until it closes the connection; nothing at the deadline.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout = 10s);

  std::string localAddress() const;

 private:
  bool fill(size_t need, std::chrono::steady_clock::time_point deadline);

  util::UniqueFd fd_;
  std::string pending_;
};

}  // namespace kivo::testing
