// Compression events reaching WebSocket clients, through the real binary with fake tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "support/ws_raw.hpp"

using namespace kivo::testing;

namespace {

// A stand-in JPEG re-encoder that decides by the source's name: "larger" comes out unchanged
// (so not smaller), "broken" fails, anything else shrinks to smallerSizeOfSomeJpeg() bytes.
const FakeTool kReencoder{0, "", "", R"(case "$8" in
  *larger*) cat "$8"; exit 0;;
  *broken*) echo "broken input" >&2; exit 3;;
  *) )" + smallerJpegScript() + R"(; exit 0;;
esac)"};

std::string shrunk() { return std::to_string(smallerSizeOfSomeJpeg()); }

std::string startOf(int id) {
  return R"({"kind":"COMPRESS_START","payload":{"id":")" + std::to_string(id) + R"("}})";
}
std::string successOf(int id) {
  return R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":)" + shrunk() + R"(,"id":")" +
         std::to_string(id) + R"("}})";
}
std::string failureOf(int id, const std::string& error) {
  return R"({"kind":"COMPRESS_FAILED","payload":{"error":")" + error + R"(","id":")" + std::to_string(id) +
         R"("}})";
}

// The messages as they read without the keys that only newer clients look at: the event number
// "seq" and a failure's "reason" (both checked on their own below).
std::string withoutNewKeys(std::string text) {
  text = std::regex_replace(text, std::regex(R"re(,"reason":"(?:[^"\\]|\\.)*")re"), "");
  return std::regex_replace(text, std::regex(R"re(,"seq":\d+\}$)re"), "}");
}
std::vector<std::string> withoutNewKeys(std::vector<std::string> texts) {
  for (std::string& text : texts) text = withoutNewKeys(text);
  return texts;
}

class WsEvents : public ::testing::Test {
 protected:
  WsEvents() {
    std::filesystem::create_directories(tools_);
    installFakeTool(tools_, "cjpeg-mod", kReencoder);
  }
  int port() const { return server_.port(); }

  // Registers a new JPEG file; its ID.
  int image(const std::string& name) {
    std::string path = dir_.file("pictures/" + name + ".jpg");
    std::filesystem::create_directories(dir_.file("pictures"));
    writeSomeJpeg(path);
    std::smatch id;
    std::string answer = post(port(), "/include", R"({"paths":[")" + path + R"("]})").body;
    EXPECT_TRUE(std::regex_search(answer, id, std::regex(R"re("id":"(\d+)")re"))) << answer;
    return std::stoi(id[1]);
  }

  void compress(const std::vector<int>& ids) {
    std::string list;
    for (int id : ids) list += (list.empty() ? "\"" : ",\"") + std::to_string(id) + "\"";
    EXPECT_TRUE(
        post(port(), "/compress", R"({"ids":[)" + list + R"(],"option":{"outputDir":"","format":""}})")
            .body.starts_with(R"({"ack":true,"batch":)"));
  }

  // A full stop answered proves the client's loop runs, so it is in the client set.
  static void joined(WsClient& client) {
    client.sendText(".");
    auto answer = client.read();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->text, ".");
  }
  static void joined(RawWsClient& client) {
    ASSERT_TRUE(client.send(clientFrame(kTextOp, ".")));
    auto answer = client.readFrame();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->payload, ".");
  }

  // The kind and id of every event in the order of the "[ws] )))" lines.
  std::vector<std::string> loggedEvents() {
    std::vector<std::string> events;
    std::string out = server_.out();
    std::regex line(R"(\[ws\] \)\)\) (\S+) map\[[^\]]*id:(\d+)[ \]])");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
      events.push_back((*it)[1].str() + " " + (*it)[2].str());
    return events;
  }

  static std::string kindAndId(const std::string& message) {
    std::smatch m;
    const std::string old = withoutNewKeys(message);
    if (!std::regex_search(old, m, std::regex(R"re(\{"kind":"(\w+)","payload":\{.*"id":"(\d+)"\}\})re")))
      return message;
    return m[1].str() + " " + m[2].str();
  }

  TempDir dir_;
  std::string tools_ = dir_.file("tools");
  KivoServer server_{KivoServer::defaultArgs(dir_.file("cache"), {"-binDir", tools_})};
};

}  // namespace

TEST_F(WsEvents, EachOutcomeReachesEveryClientAsItsMessage) {
  int shrinks = image("shrinks"), larger = image("larger"), broken = image("broken");
  WsClient first(port()), second(port());
  joined(first);
  joined(second);
  for (int id : {shrinks, larger, broken}) {
    compress({id});
    std::string outcome =
        id == shrinks ? successOf(id) : failureOf(id, id == larger ? "COMPRESS_LARGER" : "COMPRESS_FAILED");
    for (WsClient* client : {&first, &second})
      EXPECT_EQ(withoutNewKeys(client->readTexts(2)), (std::vector<std::string>{startOf(id), outcome}));
  }
  std::string out = server_.out();
  EXPECT_NE(out.find("[ws] ))) COMPRESS_SUCCESS map[compressed_size:" + shrunk() +
                     " id:" + std::to_string(shrinks) + "]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[ws] ))) COMPRESS_FAILED map[error:COMPRESS_LARGER id:" + std::to_string(larger) +
                     " reason:the result is not smaller than the original]"),
            std::string::npos)
      << out;
}

TEST_F(WsEvents, ALateClientGetsOnlyLaterEventsAndAGoneClientNone) {
  int before = image("before"), during = image("during"), after = image("after");
  compress({before});  // nobody listens: the event is only logged
  ASSERT_TRUE(server_.waitOut("[ws] ))) COMPRESS_SUCCESS map[compressed_size:" + shrunk() +
                              " id:" + std::to_string(before) + "]"));

  WsClient early(port());
  auto leaving = std::make_unique<RawWsClient>(port());
  joined(early);
  joined(*leaving);
  compress({during});
  EXPECT_EQ(withoutNewKeys(early.readTexts(2)),
            (std::vector<std::string>{startOf(during), successOf(during)}));
  auto frame = leaving->readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(withoutNewKeys(frame->payload), startOf(during));
  std::string leavingPeer = leaving->localAddress();
  leaving.reset();
  ASSERT_TRUE(server_.waitOut("[ws] xxx " + leavingPeer));

  WsClient late(port());
  joined(late);
  compress({after});
  EXPECT_EQ(withoutNewKeys(late.readTexts(2)), (std::vector<std::string>{startOf(after), successOf(after)}));
  EXPECT_EQ(withoutNewKeys(early.readTexts(2)), (std::vector<std::string>{startOf(after), successOf(after)}));
}

TEST_F(WsEvents, EveryClientSeesEventsInTheOrderTheyWereBroadcast) {
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(image("img" + std::to_string(i) + (i % 3 == 1 ? "larger" : "")));
  WsClient first(port()), second(port());
  joined(first);
  joined(second);
  compress(ids);
  std::vector<std::string> firstSeen, secondSeen;
  for (const std::string& m : first.readTexts(2 * ids.size())) firstSeen.push_back(kindAndId(m));
  for (const std::string& m : second.readTexts(2 * ids.size())) secondSeen.push_back(kindAndId(m));
  ASSERT_EQ(firstSeen.size(), 2 * ids.size()) << ::testing::PrintToString(firstSeen) << server_.out();
  ASSERT_TRUE(server_.waitOutCount("[ws] ))) ", 2 * ids.size()));
  EXPECT_EQ(firstSeen, loggedEvents());
  EXPECT_EQ(secondSeen, firstSeen);
  for (int id : ids) {  // each job's start comes before its outcome
    auto start = std::find(firstSeen.begin(), firstSeen.end(), "COMPRESS_START " + std::to_string(id));
    auto end = std::find_if(firstSeen.begin(), firstSeen.end(), [&](const std::string& e) {
      return e != "COMPRESS_START " + std::to_string(id) && e.ends_with(" " + std::to_string(id));
    });
    EXPECT_LT(start, end) << id;
  }
}

TEST_F(WsEvents, AStalledClientIsDroppedWithoutHoldingUpJobsOrOtherClients) {
  int first = image("first"), second = image("second");
  // Stops reading at once, with a receive window as small as the system allows.
  RawWsClient stalled(port(), 1);
  WsClient lively(port());
  joined(stalled);
  joined(lively);
  auto dots = [](int count) {
    std::string one = clientFrame(kTextOp, "."), many;
    for (int i = 0; i < count; ++i) many += one;
    return many;
  };
  // Answers pile up for the stalled client, but what they cost in memory stays within what it may
  // owe before it is dropped (each queued answer counts with what holding it costs).
  ASSERT_TRUE(stalled.send(dots(10'000)));
  compress({first});
  EXPECT_EQ(withoutNewKeys(lively.readTexts(2)),
            (std::vector<std::string>{startOf(first), successOf(first)}));
  ASSERT_TRUE(server_.waitOut("[task] compress >>> " + dir_.file("pictures/first.jpg")));
  EXPECT_EQ(server_.out().find("[ws] drop"), std::string::npos) << "dropped before owing 4 MiB";

  stalled.send(dots(1'000'000));  // now it owes more than 4 MiB; the send may fail once it is dropped
  std::string peer = stalled.localAddress();
  ASSERT_TRUE(server_.waitOut("[ws] xxx " + peer)) << server_.out();
  std::string out = server_.out();
  EXPECT_NE(out.find("[ws] drop " + peer + ": more than 4194304 bytes unsent"), std::string::npos) << out;
  EXPECT_NE(out.find("[ws] !!! websocket: send queue exceeds limit"), std::string::npos) << out;

  lively.sendText(".");
  auto answer = lively.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, ".");
  compress({second});
  EXPECT_EQ(withoutNewKeys(lively.readTexts(2)),
            (std::vector<std::string>{startOf(second), successOf(second)}));
}

TEST(WsEventsWithRealTools, AJpegCompressionReportsStartThenSuccessWithItsSize) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache")));
  std::string path = dir.file("photo.jpg");
  saveJpeg(photo(320, 240), path, 95);
  ASSERT_NE(post(server.port(), "/include", R"({"paths":[")" + path + R"("]})").body.find(R"("id":"1")"),
            std::string::npos);
  WsClient client(server.port());
  client.sendText(".");  // answered once the client is in the client set
  auto dot = client.read();
  ASSERT_TRUE(dot);
  ASSERT_EQ(dot->text, ".");
  post(server.port(), "/compress", R"({"ids":["1"]})");
  std::vector<std::string> events = client.readTexts(2, 60s);
  ASSERT_EQ(events.size(), 2u) << server.out();
  // The first two events of the process, numbered 1 and 2.
  EXPECT_EQ(events[0], R"({"kind":"COMPRESS_START","payload":{"id":"1"},"seq":1})");
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  EXPECT_EQ(events[1], R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":)" + std::to_string(size) +
                           R"(,"id":"1"},"seq":2})");
}

// As a front-end written in JavaScript would: the extended channel, kivo.v2.
TEST_F(WsEvents, NodesOwnWebSocketClientReceivesTheExtendedEvents) {
  const std::string node = nodeWithWebSocket();
  if (node.empty()) GTEST_SKIP() << "no Node.js with its own WebSocket client (20.10 or later) on PATH";
  int id = image("node");
  ChildProcess client({node, "--experimental-websocket", "--no-warnings",
                       sourceDir() + "/tests/support/node_ws_client.mjs", std::to_string(port()), "3",
                       "kivo.v2"});
  ASSERT_TRUE(client.waitOut("message .\n")) << client.out();
  const auto saved = std::filesystem::file_size(dir_.file("pictures/node.jpg")) - smallerSizeOfSomeJpeg();
  compress({id});
  ASSERT_TRUE(client.waitOut("closed\n")) << client.out();
  // The include before it connected was the extended channel's first event.
  EXPECT_EQ(client.out(),
            std::string("open kivo.v2\nmessage .\nmessage ") +
                R"({"kind":"COMPRESS_START","payload":{"id":"1"},"seq":2})" + "\nmessage " +
                R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":)" + shrunk() +
                R"(,"id":"1"},"seq":3})" + "\nmessage " +
                R"({"kind":"BATCH_DONE","payload":{"batch":1,"bytes_saved":)" + std::to_string(saved) +
                R"(,"done":1,"failed":0,"not_smaller":0,"withdrawn":0},"seq":4})" + "\nclosed\n");
  EXPECT_EQ(client.waitExit(), 0);
  ASSERT_TRUE(server_.waitOut("[ws] xxx "));
  EXPECT_NE(server_.out().find("[ws] !!! EOF"), std::string::npos);
}
