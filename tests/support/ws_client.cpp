/*
 * Runs a Beast WebSocket stream on the test's own thread: after the blocking handshake, handlers
 * make progress only while a member function runs io_. readNext keeps a chain of reads going that
 * fills messages_ and events_, and pongs are collected beside it. The read, send and ping calls
 * all pump io_ through runUntil, so whatever arrives during one call is queued for a later one.
 * The destructor has the collected events checked and then shuts the chain down.
 */
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "app/web/http/context.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {

namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

WsClient::WsClient(int port, std::string origin, std::string protocol) : ws_(std::make_unique<Stream>(io_)) {
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  beast::get_lowest_layer(*ws_).connect(server);
  // The decorator edits the upgrade request, so it has to be set before the handshake sends it.
  ws_->set_option(websocket::stream_base::decorator([origin, protocol](websocket::request_type& req) {
    req.set(http::field::origin, origin);
    if (!protocol.empty()) req.set(http::field::sec_websocket_protocol, protocol);
  }));
  // Each message sent goes out as one frame instead of being split at the write buffer's size.
  ws_->auto_fragment(false);
  // Beast calls this from within a read, which is why a read must be outstanding for pongs to be
  // noticed. The payload view is valid just for the call, so it is copied.
  ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    pongs_.emplace_back(payload);
  });
  websocket::response_type answer;
  ws_->handshake(answer, web::endpointText(server), "/ws");
  protocol_ = std::string(answer[http::field::sec_websocket_protocol]);
  readNext();
}

WsClient::~WsClient() {
  expectValidEvents();
  beast::error_code ec;
  // Closing the socket cancels the pending read. Its handler uses this object, so it has to run
  // before the members are destroyed; it sees the error and starts no further read.
  beast::get_lowest_layer(*ws_).socket().close(ec);
  io_.restart();
  io_.run_for(1s);  // lets the outstanding read finish with its cancellation
}

void WsClient::readNext() {
  // The handler starts the next read itself, so there is one read at a time. An error, including a
  // normal close by the server, ends the chain and sets failed_ for the waiting calls.
  ws_->async_read(buffer_, [this](beast::error_code ec, size_t) {
    if (ec) {
      failed_ = true;
      return;
    }
    messages_.push_back({beast::buffers_to_string(buffer_.data()), ws_->got_text()});
    const std::string& text = messages_.back().text;
    // Texts with another beginning are queued for the test like the rest but are not checked
    // against a schema.
    if (text.starts_with(R"({"kind":)") || text.starts_with(R"([{"kind":)")) events_.push_back(text);
    // async_read appends to the buffer, so without this the next message would start with the text
    // of the current one.
    buffer_.consume(buffer_.size());
    readNext();
  });
}

// Debian's python3 with python3-jsonschema checks them; its report is the failure message.
void WsClient::expectValidEvents() {
  if (events_.empty()) return;
  // The choice follows the sub-protocol the server accepted, not the one requested; with none
  // accepted the original schema applies.
  const std::string schema = protocol_ == "kivo.v2"         ? "ExtendedEvent"
                             : protocol_ == "kivo.v2.batch" ? "ExtendedEventBatch"
                                                            : "OriginalEvent";
  json::array cases;
  for (const std::string& text : events_) cases.push_back(json::object{{"schema", schema}, {"text", text}});
  TempDir dir;
  writeBytes(dir.file("events.json"), json::serialize(json::object{{"events", std::move(cases)}}));
  ChildProcess checker({"/usr/bin/python3", sourceDir() + "/tests/support/openapi_check.py",
                        sourceDir() + "/src/app/web/assets/openapi.json", dir.file("events.json")});
  // EXPECT records the failure and carries on, as is needed here because the destructor calls this
  // and must still close the connection.
  EXPECT_EQ(checker.waitExit(60s), 0) << checker.out();
}

// Runs one handler at a time and tests the condition again after each. The condition comes before
// the clock, so something already queued is found even with a timeout of zero.
template <typename Done>
bool WsClient::runUntil(Done done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    // A context that ran out of work is stopped and would run no new handlers until restarted.
    if (io_.stopped()) io_.restart();
    io_.run_one_for(left);
  }
  return true;
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  // A failed connection ends the wait, but messages that came before the failure are still handed
  // out first, in order.
  if (!runUntil([&] { return !messages_.empty() || failed_; }, timeout) || messages_.empty())
    return std::nullopt;
  WsMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::vector<std::string> WsClient::readTexts(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> texts;
  // All n reads share one deadline: if the first message takes 15 of 20 seconds, the others have 5
  // left together.
  while (texts.size() < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = read(std::max(left, std::chrono::milliseconds(0)));
    if (!message) break;
    texts.push_back(std::move(message->text));
  }
  return texts;
}

void WsClient::sendText(const std::string& text) {
  bool done = false;
  ws_->text(true);
  // The write refers to the caller's text without copying it, so the call waits for completion. A
  // write that fails also counts as done.
  ws_->async_write(asio::buffer(text), [&](beast::error_code, size_t) { done = true; });
  runUntil([&] { return done; }, 10s);
}

void WsClient::sendBinary(const std::string& bytes) {
  bool done = false;
  ws_->binary(true);
  ws_->async_write(asio::buffer(bytes), [&](beast::error_code, size_t) { done = true; });
  runUntil([&] { return done; }, 10s);
}

void WsClient::ping(const std::string& payload) {
  bool done = false;
  // A ping payload holds at most 125 bytes, and passing it as a C string ends it at the first NUL.
  ws_->async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code) { done = true; });
  runUntil([&] { return done; }, 10s);
}

std::optional<std::string> WsClient::waitPong(std::chrono::milliseconds timeout) {
  if (!runUntil([&] { return !pongs_.empty() || failed_; }, timeout) || pongs_.empty()) return std::nullopt;
  std::string payload = std::move(pongs_.front());
  pongs_.pop_front();
  return payload;
}

std::string WsClient::localAddress() const {
  return web::endpointText(beast::get_lowest_layer(*ws_).socket().local_endpoint());
}

}  // namespace kivo::testing
