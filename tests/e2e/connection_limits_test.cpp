// Many clients, slow clients and a process short of threads, through the real binary: the server
// bounds what they can take and goes on answering.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>

#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_raw.hpp"

using namespace kivo::testing;

namespace {

const std::string kInfo = "GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n";
// /info answers {"ack":true,"instance":…}.
const std::string kAck = R"({"ack":true,"instance":")";

// GET /info until it is answered, for a server that may turn clients away for a while.
bool answersInfoWithin(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (get(port, "/info").body.starts_with(kAck)) return true;
    } catch (const std::exception&) {
      // closed without an answer: try again
    }
    std::this_thread::sleep_for(50ms);  // polling with a deadline
  }
  return false;
}

// A user of this test's own, so that no other process counts against its process limit: the
// test's process id makes it unique among the tests running at once, and which tells apart the
// users one test needs.
unsigned privateUser(unsigned which) { return 0x10000 + 2 * static_cast<unsigned>(::getpid()) + which; }

}  // namespace

// As an unprivileged user with a process limit below the number of connections: the connections
// beyond the threads the system allows are closed with a log line, the others are served until
// their deadline, and then the server answers again.
TEST(ConnectionLimits, AServerOutOfThreadsTurnsClientsAwayAndGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  TempDir dir;
  const unsigned uid = privateUser(0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string cache = dir.file("cache");
  ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
  ASSERT_EQ(::chown(cache.c_str(), uid, uid), 0);
  KivoServer server(KivoServer::defaultArgs(cache, {"-readTimeout", "2", "-allowUser", "root"}), {}, true,
                    unprivilegedLauncher(uid, 150));
  ASSERT_GT(server.port(), 0);

  std::deque<RawConnection> idle;
  for (int i = 0; i < 250; ++i) idle.emplace_back(server.port());
  ASSERT_TRUE(server.waitOut(
      "[http] no thread for a connection from 127.0.0.1: Resource temporarily unavailable; closed"))
      << server.out();
  EXPECT_TRUE(answersInfoWithin(server.port(), 30s)) << server.out();
  // The turned-away connections were closed, not left hanging.
  size_t closed = 0;
  for (RawConnection& c : idle) closed += c.readUntilClosed(20s).has_value();
  EXPECT_EQ(closed, idle.size());
}

// A compression asked for while the process has no thread or process to spare runs on a thread
// made at start; its tool may fail to start, but the server goes on.
TEST(ConnectionLimits, ACompressionOutOfThreadsLeavesTheServerRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  TempDir dir;
  const unsigned uid = privateUser(1);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string cache = dir.file("cache");
  ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
  ASSERT_EQ(::chown(cache.c_str(), uid, uid), 0);
  const std::string image = dir.file("a.jpg");
  writeBytes(image, "\xFF\xD8\xFF\xE0" + std::string(96, 'j'));
  ASSERT_EQ(::chown(image.c_str(), uid, uid), 0);
  KivoServer server(KivoServer::defaultArgs(cache, {"-readTimeout", "2", "-allowUser", "root"}), {}, true,
                    unprivilegedLauncher(uid, 150));
  auto request = [](const std::string& route, const std::string& body) {
    return "POST " + route +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // Served on a thread of its own before the other clients take the rest.
  RawConnection client(server.port());
  ASSERT_TRUE(client.send(request("/include", R"({"paths":[")" + image + "\"]}")));
  ASSERT_TRUE(client.readUntil(R"("id":"1")", 10s)) << client.received();
  std::deque<RawConnection> idle;
  for (int i = 0; i < 250; ++i) idle.emplace_back(server.port());
  ASSERT_TRUE(server.waitOut("[http] no thread for a connection")) << server.out();

  client.take();
  ASSERT_TRUE(client.send(request("/compress", R"({"ids":["1"]})")));
  ASSERT_TRUE(client.readUntil(R"({"ack":true,"batch":)", 10s)) << client.received();
  auto ended = [&] {
    const std::string out = server.out();
    return out.find("[task] compress !!! " + image) != std::string::npos ||
           out.find("[task] compress >>> " + image) != std::string::npos;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !ended() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);  // polling with a deadline
  EXPECT_TRUE(ended()) << server.out();
  EXPECT_TRUE(answersInfoWithin(server.port(), 30s)) << server.out();
}

// Past -maxConnections the server does not accept: the next client waits in the listen queue
// and is served once a connection closes.
TEST(ConnectionLimits, ClientsBeyondTheBoundWaitUntilAConnectionCloses) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-maxConnections", "1"}));
  auto held = std::make_unique<RawConnection>(server.port());
  ASSERT_TRUE(held->send(kInfo));
  ASSERT_TRUE(held->readUntil(kAck, 10s));

  RawConnection waiting(server.port());  // the system completes the handshake on its own
  ASSERT_TRUE(waiting.send("GET /images HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  // The held connection is still served while the other one waits.
  held->take();
  ASSERT_TRUE(held->send(kInfo));
  ASSERT_TRUE(held->readUntil(kAck, 10s)) << held->received();
  EXPECT_FALSE(waiting.heardFrom(0ms)) << waiting.received();
  EXPECT_EQ(server.out().find("GET     /images"), std::string::npos);

  held.reset();
  auto answer = waiting.readUntilClosed(10s);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"({"files":[]})"), std::string::npos) << *answer;
}

// With short deadlines: a client that sends nothing, half a request line, half a body, or
// nothing after its answer is disconnected; a request that had begun is told 408.
TEST(ConnectionLimits, SlowAndSilentClientsAreDisconnectedAtTheirDeadline) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-readTimeout", "1", "-idleTimeout", "1"}));
  struct Case {
    std::string sent;
    std::string answerStart;  // what the server says before it closes
  } cases[] = {
      {"", ""},
      {"GET /inf", "HTTP/1.1 408 Request Timeout\r\n"},
      {"GET /info HTTP/1.1\r\nHost: localhost\r\n", "HTTP/1.1 408 Request Timeout\r\n"},
      {"POST /include HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20\r\n\r\n{\"paths\"",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {kInfo, "HTTP/1.1 200 OK\r\n"},  // answered, then idle
  };
  std::deque<RawConnection> connections;
  for (const Case& c : cases) {
    connections.emplace_back(server.port());
    ASSERT_TRUE(connections.back().send(c.sent));
  }
  for (size_t i = 0; i < connections.size(); ++i) {
    auto got = connections[i].readUntilClosed(20s);
    ASSERT_TRUE(got) << "still open: " << cases[i].sent;
    EXPECT_EQ(got->substr(0, cases[i].answerStart.size()), cases[i].answerStart) << cases[i].sent;
    if (cases[i].sent == kInfo) { EXPECT_NE(got->find(kAck), std::string::npos); }
  }
  EXPECT_TRUE(get(server.port(), "/info").body.starts_with(kAck));
}

// The deadline covers the whole request, not each read: a client that trickles its head one
// byte at a time is cut off although it never pauses for long.
TEST(ConnectionLimits, ATrickledHeadIsCutOffAtTheReadDeadline) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-readTimeout", "1"}));
  RawConnection slow(server.port());
  const std::string head =
      "GET /info HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + std::string(40, 'p') + "\r\n\r\n";
  size_t sent = 0;
  // One byte every 100 ms would take 6 s; the wait for an answer paces the bytes.
  while (sent < head.size() && !slow.heardFrom(100ms)) slow.send(head.substr(sent++, 1));
  EXPECT_LT(sent, head.size()) << "the whole head went out before the server said anything";
  auto got = slow.readUntilClosed(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << *got;
}

// A client that sends requests and never reads the answers is closed at the write deadline, with
// a log line, whether its answers are JSON or a file download; then the next client is served.
TEST(ConnectionLimits, AClientThatTakesNoAnswerIsClosedAtTheWriteDeadline) {
  TempDir dir;
  // Larger than what the kernel buffers on both ends of a loopback connection.
  const std::string big = dir.file("big.png");
  writeBytes(big, "\x89PNG\r\n\x1a\n");
  ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);
  KivoServer server(
      KivoServer::defaultArgs(dir.file("cache"), {"-writeTimeout", "1", "-maxConnections", "1"}));
  ASSERT_NE(post(server.port(), "/include", R"({"paths":[")" + big + "\"]}").body.find("\"id\":\"1\""),
            std::string::npos);
  std::string answers;
  for (int i = 0; i < 400; ++i) answers += "GET /openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const struct {
    std::string name, requests;
  } cases[] = {{"answers", answers},
               {"download", "GET /image/1/original HTTP/1.1\r\nHost: localhost\r\n\r\n"}};
  size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection stalled(server.port());
    ASSERT_TRUE(stalled.send(c.requests));
    ASSERT_TRUE(server.waitOutCount("took nothing of its answer for 1 s; connection closed", ++closed))
        << server.out();
    EXPECT_TRUE(stalled.readUntilClosed(20s));
    // Its place is free again.
    EXPECT_TRUE(answersInfoWithin(server.port(), 20s));
  }
}

// The event channel is not bound by the HTTP read deadlines (its own is the ping of
// -pingInterval): it outlives the deadlines that close an idle HTTP connection opened after it.
TEST(ConnectionLimits, TheEventChannelIsNotClosedByTheDeadlines) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-readTimeout", "1", "-idleTimeout", "1"}));
  RawWsClient ws(server.port());
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send(kInfo));
  ASSERT_TRUE(idle.readUntilClosed(20s));  // both deadlines have passed for it, and so for ws
  ASSERT_TRUE(ws.send(clientFrame(kTextOp, ".")));
  auto frame = ws.readFrame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, ".");
}
