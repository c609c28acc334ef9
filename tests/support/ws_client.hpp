// A WebSocket client on Boost.Beast for black-box tests of the event channel. One read is kept
// outstanding, so pongs and messages are collected while the test waits for either, always with
// a deadline. Every event it receives is validated, when it goes, against the event schemas of the
// API reference (OriginalEvent; ExtendedEvent with the sub-protocol kivo.v2; each message an
// ExtendedEventBatch with kivo.v2.batch).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kivo::testing {

using namespace std::chrono_literals;

struct WsMessage {
  std::string text;
  bool isText = true;
};

class WsClient {
 public:
  // Connects to "/ws" and completes the handshake; throws when the server refuses it.
  explicit WsClient(int port, std::string origin = "http://localhost", std::string protocol = "");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next message, or nothing when none came before the deadline or the connection ended.
  std::optional<WsMessage> read(std::chrono::milliseconds timeout = 10s);
  // The next n messages' texts; fewer when the deadline passes first.
  std::vector<std::string> readTexts(size_t n, std::chrono::milliseconds timeout = 20s);

  void sendText(const std::string& text);
  void sendBinary(const std::string& bytes);
  void ping(const std::string& payload);
  // Waits until a pong has come; its payload, or nothing at the deadline.
  std::optional<std::string> waitPong(std::chrono::milliseconds timeout = 10s);

  // The sub-protocol the server accepted ("" for none).
  const std::string& protocol() const { return protocol_; }
  // This end's address as the server logs its peer: "127.0.0.1:port".
  std::string localAddress() const;

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  void readNext();
  void expectValidEvents();
  template <typename Done>
  bool runUntil(Done done, std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  std::unique_ptr<Stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<WsMessage> messages_;
  std::deque<std::string> pongs_;
  std::string protocol_;
  bool failed_ = false;
  std::vector<std::string> events_;  // every event received, for expectValidEvents
};

}  // namespace kivo::testing
