// The event channel's opening handshake through the real binary: what is refused, with which
// exact bytes, and what is accepted.
#include <gtest/gtest.h>

#include <regex>

#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "support/ws_raw.hpp"

using namespace kivo::testing;

namespace {

// Each fragment is a complete header line ending in CRLF, so a case is built by joining fragments
// and drops or replaces one header by leaving its fragment out.
const std::string kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string kVersion = "Sec-WebSocket-Version: 13\r\n";
const std::string kLoopbackOrigin = "Origin: http://localhost:5173\r\n";
// Must stay below its four parts: strings at namespace scope in one file are initialized in the
// order they are defined, so placed higher it would join strings not yet constructed.
const std::string kGood = kUpgrade + kKey + kVersion + kLoopbackOrigin;
// RFC 6455's own example: this key must be answered with this accept value.
const std::string kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// The last "\r\n" is the empty line that ends the request head, so headers must be empty or end in
// CRLF itself; otherwise the head would stay unfinished.
std::string request(const std::string& headers, const std::string& host = "127.0.0.1") {
  return "GET /ws HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
}

// The answer is compared whole, byte for byte, while what only labels a failed comparison.
struct Case {
  const char* what;
  std::string request;
  std::string answer;
};

class WsHandshake : public ::testing::Test {
 protected:
  int port() const { return server_.port(); }

  TempDir dir_;
  // The initializer calls dir_.file(), so dir_ has to be declared first; in reverse, server_ is
  // destroyed before dir_. Both origins travel in one comma-separated argument. Every test gets
  // its own server, which the log count below relies on.
  KivoServer server_{KivoServer::defaultArgs(dir_.file("cache"),
                                             {"-allowOrigin", "http://trusted.example,app://front-end"})};
};

}  // namespace

TEST_F(WsHandshake, RefusalsAreWrittenAsStatusLineEmptyLineAndMessage) {
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
  const std::string badVersion =
      "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version";
  // Cases with two defects pin the order of the checks. A plain GET with a foreign origin gets
  // 400, so the upgrade is checked before the origin; two sub-protocols get 400 with a good origin
  // but 403 without one, so the origin is checked before them. A loopback Origin does not help
  // when Host names another machine.
  const Case cases[] = {
      {"no Upgrade", request("Connection: Upgrade\r\n" + kKey + kVersion + kLoopbackOrigin),
       badRequest + "not websocket protocol"},
      {"Connection without upgrade",
       request("Upgrade: websocket\r\nConnection: keep-alive\r\n" + kKey + kVersion + kLoopbackOrigin),
       badRequest + "not websocket protocol"},
      {"another protocol",
       request("Upgrade: h2c\r\nConnection: Upgrade\r\n" + kKey + kVersion + kLoopbackOrigin),
       badRequest + "not websocket protocol"},
      {"plain GET, foreign origin", request("Origin: http://example.com\r\n"),
       badRequest + "not websocket protocol"},
      {"no key", request(kUpgrade + kVersion + kLoopbackOrigin), badRequest + "mismatch challenge/response"},
      {"empty key", request(kUpgrade + "Sec-WebSocket-Key:\r\n" + kVersion + kLoopbackOrigin),
       badRequest + "mismatch challenge/response"},
      {"version 8", request(kUpgrade + kKey + "Sec-WebSocket-Version: 8\r\n" + kLoopbackOrigin), badVersion},
      {"no version", request(kUpgrade + kKey + kLoopbackOrigin), badVersion},
      {"no Origin", request(kUpgrade + kKey + kVersion), forbidden},
      {"Origin null", request(kUpgrade + kKey + kVersion + "Origin: null\r\n"), forbidden},
      {"foreign web origin", request(kUpgrade + kKey + kVersion + "Origin: http://example.com\r\n"),
       forbidden},
      {"look-alike of loopback",
       request(kUpgrade + kKey + kVersion + "Origin: http://127.0.0.1.example.com\r\n"), forbidden},
      {"name rebound to loopback", request(kGood, "attacker.example:80"), forbidden},
      {"two sub-protocols", request(kGood + "Sec-WebSocket-Protocol: chat, superchat\r\n"), badRequest},
      {"two sub-protocols, no origin",
       request(kUpgrade + kKey + kVersion + "Sec-WebSocket-Protocol: a,b\r\n"), forbidden},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, so the number of
  // requests sent still equals the number of cases.
  for (const Case& c : cases) EXPECT_EQ(handshakeAnswer(port(), c.request), c.answer) << c.what;

  // The access log shows every refused handshake with status 200, and why a policy refused.
  size_t count = std::size(cases);
  // Having the answer does not prove that the log line has been written, so wait for all of them
  // before taking the output.
  ASSERT_TRUE(server_.waitOutCount("| GET     /ws\n", count)) << server_.out();
  std::string out = server_.out();
  // [^\n]* keeps a match within one line, so the status of one request cannot pair with the path
  // of another.
  std::regex okLine(R"(\|\s+200 \|[^\n]*\| GET     /ws\n)");
  // The {} is the end iterator, so the distance is the number of matches; equality with count
  // means no refusal was logged with another status.
  EXPECT_EQ(static_cast<size_t>(std::distance(std::sregex_iterator(out.begin(), out.end(), okLine), {})),
            count)
      << out;
  EXPECT_NE(out.find("Error #01: origin not allowed: http://example.com\n"), std::string::npos) << out;
}

TEST_F(WsHandshake, AnUnparsableHostIsRefusedWithTheParsersMessage) {
  std::string answer = handshakeAnswer(port(), request(kGood, "bad host"));
  const std::string head = "HTTP/1.1 400 Bad Request\r\n\r\nparse \"http://bad host/ws\": ";
  // substr stops at the end of a shorter answer, so that fails here without throwing. Only the
  // fixed part is compared; the parser's own wording merely has to be non-empty.
  ASSERT_EQ(answer.substr(0, head.size()), head);
  EXPECT_GT(answer.size(), head.size()) << "the parser's message is missing";
}

TEST_F(WsHandshake, LoopbackNonWebAndListedOriginsAreAccepted) {
  // kAccepted stops before the empty line, so each case adds either "\r\n" or a sub-protocol
  // header followed by it. The last case also shows that the spaces around "chat" are not echoed.
  const Case cases[] = {
      {"localhost", request(kGood), kAccepted + "\r\n"},
      {"127.0.0.1 over https", request(kUpgrade + kKey + kVersion + "Origin: https://127.0.0.1:8443\r\n"),
       kAccepted + "\r\n"},
      {"[::1]", request(kUpgrade + kKey + kVersion + "Origin: http://[::1]:3000\r\n"), kAccepted + "\r\n"},
      {"packaged front-end, listed", request(kUpgrade + kKey + kVersion + "Origin: app://front-end\r\n"),
       kAccepted + "\r\n"},
      {"listed by -allowOrigin", request(kUpgrade + kKey + kVersion + "Origin: http://trusted.example\r\n"),
       kAccepted + "\r\n"},
      {"letter case of Upgrade and Connection",
       request("upgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n" + kKey + kVersion +
               kLoopbackOrigin),
       kAccepted + "\r\n"},
      {"one sub-protocol, echoed", request(kGood + "Sec-WebSocket-Protocol:  chat \r\n"),
       kAccepted + "Sec-WebSocket-Protocol: chat\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(handshakeAnswer(port(), c.request), c.answer) << c.what;
}

TEST_F(WsHandshake, ALibraryClientGetsItsSubProtocol) {
  WsClient client(port(), "http://localhost:5173", "kivo-events");
  EXPECT_EQ(client.protocol(), "kivo-events");
  // The exchange shows that the connection carries messages after the upgrade, beyond the
  // negotiated name.
  client.sendText(".");
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, ".");
}
