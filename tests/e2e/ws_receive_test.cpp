// What the event channel does with each kind of client frame, through the real binary.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "support/ws_raw.hpp"

using namespace kivo::testing;

namespace {

const std::string kDotAnswer = std::string("\x81\x01.", 3);                  // one unmasked, final text frame
const std::string kCloseProtocolError = std::string("\x88\x02\x03\xEA", 4);  // close, status 1002

// The "+++", "!!! <failure>" and "xxx" lines of one connection, in this order.
void expectEnded(KivoServer& server, const std::string& peer, const std::string& failure) {
  ASSERT_TRUE(server.waitOut("[ws] xxx " + peer)) << server.out();
  std::string out = server.out();
  size_t opened = out.find("[ws] +++ " + peer), closed = out.find("[ws] xxx " + peer);
  std::smatch line;
  std::regex failedLine("\\[ws\\] !!! " + failure + " *\n");
  size_t failed =
      std::regex_search(out, line, failedLine) ? static_cast<size_t>(line.position(0)) : std::string::npos;
  ASSERT_NE(opened, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(opened, failed);
  EXPECT_LT(failed, closed);
}

class WsReceive : public ::testing::Test {
 protected:
  int port() const { return server_.port(); }

  // The text frames answered to frames, collected up to the pong of a ping sent after them:
  // frames are handled in order, so whatever they caused arrives before that pong.
  std::vector<ServerFrame> answersTo(const std::string& frames) {
    RawWsClient client(port());
    EXPECT_TRUE(client.send(frames + clientFrame(kPingOp, "end")));
    std::vector<ServerFrame> answers;
    while (auto frame = client.readFrame()) {
      if (frame->opcode == kPongOp) return answers;
      answers.push_back(std::move(*frame));
    }
    ADD_FAILURE() << "no pong";
    return answers;
  }

  void expectEnded(const std::string& peer, const std::string& failure) {
    ::expectEnded(server_, peer, failure);
  }

  TempDir dir_;
  KivoServer server_{KivoServer::defaultArgs(dir_.file("cache"))};
};

}  // namespace

TEST_F(WsReceive, OnlyAFullStopIsAnsweredWithAFullStop) {
  struct Case {
    const char* what;
    std::string frames;
    size_t answers;
  };
  const Case cases[] = {
      {"text .", clientFrame(kTextOp, "."), 1},
      {"text ..", clientFrame(kTextOp, ".."), 0},
      {"text space .", clientFrame(kTextOp, " ."), 0},
      {"text . newline", clientFrame(kTextOp, ".\n"), 0},
      {"empty text", clientFrame(kTextOp, ""), 0},
      {"binary .", clientFrame(kBinaryOp, "."), 1},
      {"a pong is ignored", clientFrame(kPongOp, "."), 0},
      {"fragments are messages of their own",
       clientFrame(kTextOp, ".", false) + clientFrame(kContinuationOp, "."), 2},
      {"a fragment does not join the next",
       clientFrame(kTextOp, "x", false) + clientFrame(kContinuationOp, "."), 1},
      {"three in a row", clientFrame(kTextOp, ".") + clientFrame(kTextOp, ".") + clientFrame(kBinaryOp, "."),
       3},
  };
  for (const Case& c : cases) {
    std::vector<ServerFrame> answers = answersTo(c.frames);
    EXPECT_EQ(answers.size(), c.answers) << c.what;
    for (const ServerFrame& a : answers) {
      EXPECT_TRUE(a.fin && !a.masked && a.opcode == kTextOp && a.payload == ".") << c.what;
    }
  }
}

TEST_F(WsReceive, FramesSentTogetherWithTheHandshakeAreRead) {
  RawWsClient client(port(), 0, clientFrame(kTextOp, ".") + clientFrame(kPingOp, "early"));
  auto dot = client.readFrame();
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->payload, ".");
  auto pong = client.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPongOp);
  EXPECT_EQ(pong->payload, "early");
}

TEST_F(WsReceive, ALibraryClientGetsTextFullStopsAndPongs) {
  WsClient client(port());
  client.sendText(".");
  client.sendBinary(".");
  for (int i = 0; i < 2; ++i) {
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, ".");
    EXPECT_TRUE(answer->isText);
  }
  client.ping("are you there?");
  EXPECT_EQ(client.waitPong(), "are you there?");
}

TEST_F(WsReceive, APingOfTheLargestSizeIsAnsweredWithTheSamePayload) {
  RawWsClient client(port());
  std::string payload(125, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client.send(clientFrame(kPingOp, payload)));
  auto pong = client.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPongOp);
  EXPECT_TRUE(pong->fin && !pong->masked);
  EXPECT_EQ(pong->payload, payload);
}

TEST_F(WsReceive, AClientCloseEndsTheConnectionWithoutACloseFrameInReply) {
  RawWsClient client(port());
  std::string peer = client.localAddress();
  ASSERT_TRUE(server_.waitOut("[ws] +++ " + peer));
  // The access-log line of the route waits for the connection to end.
  EXPECT_EQ(server_.out().find("GET     /ws"), std::string::npos);
  ASSERT_TRUE(client.send(clientFrame(kCloseOp, "\x03\xE8")));
  EXPECT_EQ(client.readUntilClosed(), "");
  expectEnded(peer, "EOF");
  ASSERT_TRUE(server_.waitOut("GET     /ws\n"));
  std::string out = server_.out();
  size_t end = out.find("GET     /ws\n");
  std::string line = out.substr(out.rfind('\n', end) + 1, end - out.rfind('\n', end));
  EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
}

TEST_F(WsReceive, AnUnmaskedFrameIsAnsweredWithCloseProtocolError) {
  RawWsClient client(port());
  std::string peer = client.localAddress();
  ASSERT_TRUE(client.send(clientFrame(kTextOp, ".") + clientFrame(kTextOp, ".", true, false)));
  // The full stop sent before is still answered, then the close frame, then the end.
  EXPECT_EQ(client.readUntilClosed(), kDotAnswer + kCloseProtocolError);
  expectEnded(peer, "EOF");
}

TEST_F(WsReceive, AFrameAnnouncingMoreThan32MiBEndsTheConnection) {
  RawWsClient client(port());
  std::string peer = client.localAddress();
  ASSERT_TRUE(client.send(clientFrameHeader(kBinaryOp, (32u << 20) + 1)));
  EXPECT_EQ(client.readUntilClosed(), "");
  expectEnded(peer, "websocket: frame payload size exceeds limit");
}

TEST_F(WsReceive, AFrameOfExactly32MiBIsReadAndTheConnectionGoesOn) {
  RawWsClient client(port());
  ASSERT_TRUE(client.send(clientFrameHeader(kBinaryOp, 32u << 20)));
  ASSERT_TRUE(client.send(std::string(32u << 20, 'x')));
  ASSERT_TRUE(client.send(clientFrame(kTextOp, ".")));
  auto answer = client.readFrame(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, ".");
}

TEST_F(WsReceive, ATcpCloseEndsTheLoopWithEof) {
  std::string peer;
  {
    RawWsClient client(port());
    peer = client.localAddress();
    ASSERT_TRUE(server_.waitOut("[ws] +++ " + peer));
  }
  expectEnded(peer, "EOF");
}

// A client that stays silent is pinged after -pingInterval seconds, and closed when it then
// answers nothing for as long again; one that answers, as every library and browser does, stays.
class WsSilentPeer : public ::testing::Test {
 protected:
  TempDir dir_;
  KivoServer server_{KivoServer::defaultArgs(dir_.file("cache"), {"-pingInterval", "1"})};
};

TEST_F(WsSilentPeer, AClientThatAnswersNothingIsPingedThenClosed) {
  RawWsClient client(server_.port());
  std::string peer = client.localAddress();
  auto ping = client.readFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, kPingOp);
  EXPECT_TRUE(ping->fin && !ping->masked);
  EXPECT_EQ(client.readUntilClosed(), "");  // nothing more, then the end
  expectEnded(server_, peer, "websocket: no answer to ping");
  EXPECT_NE(server_.out().find("[ws] drop " + peer + ": no answer to a ping within 1s"), std::string::npos);
}

TEST_F(WsSilentPeer, AClientThatAnswersEachPingStays) {
  struct Case {
    const char* what;
    std::string answer;  // sent back for each ping; empty: a pong with the ping's payload
  } cases[] = {{"pong", ""}, {"full stop", clientFrame(kTextOp, ".")}};
  for (const Case& c : cases) {
    RawWsClient client(server_.port());
    // Each ping comes an interval after the answer to the one before: three of them span more
    // than the two intervals after which a silent client is closed.
    for (int round = 0; round < 3; ++round) {
      auto frame = client.readFrame();
      while (frame && frame->opcode == kTextOp) frame = client.readFrame();  // "." answers
      ASSERT_TRUE(frame) << c.what << " round " << round;
      ASSERT_EQ(frame->opcode, kPingOp) << c.what;
      ASSERT_TRUE(client.send(c.answer.empty() ? clientFrame(kPongOp, frame->payload) : c.answer)) << c.what;
    }
    EXPECT_EQ(server_.out().find("[ws] xxx " + client.localAddress()), std::string::npos) << c.what;
  }
}

TEST_F(WsSilentPeer, ALibraryClientIsNeverDropped) {
  WsClient library(server_.port());
  // Node.js's own WebSocket client too, when there is one: it answers pings by itself.
  std::optional<ChildProcess> node;
  if (const std::string program = nodeWithWebSocket(); !program.empty()) {
    node.emplace(std::vector<std::string>{program, "--experimental-websocket", "--no-warnings",
                                          sourceDir() + "/tests/support/node_ws_client.mjs",
                                          std::to_string(server_.port()), "1"});
    ASSERT_TRUE(node->waitOut("message .\n")) << node->out();
  }
  // A silent raw client that connects after the library client: once it is dropped, the library
  // client has been connected longer than it would have taken to drop it too.
  RawWsClient silent(server_.port());
  std::string silentPeer = silent.localAddress();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_.out().find("[ws] xxx " + silentPeer) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_.out();
    EXPECT_FALSE(library.read(100ms));  // answers pings while it waits; no event comes
  }
  library.sendText(".");
  auto answer = library.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, ".");
  EXPECT_EQ(server_.out().find("[ws] xxx " + library.localAddress()), std::string::npos);
  if (node) {
    EXPECT_EQ(node->out().find("closed"), std::string::npos) << node->out();
    // The silent client's end is the only one.
    const std::string out = server_.out();
    const size_t first = out.find("[ws] xxx ");
    EXPECT_EQ(out.find("[ws] xxx ", first + 1), std::string::npos) << out;
  }
}
