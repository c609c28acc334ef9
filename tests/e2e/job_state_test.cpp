// What a client that lost the event channel can rebuild: GET /state gives each image's state and
// the number of the latest event, events carry their numbers and a failure's reason, and an image
// taken off the queue gets an event of its own (on the extended channel, kivo.v2, which these
// clients use).
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct Status {
  std::string state, reason;
  bool operator==(const Status&) const = default;
};

class JobState : public ::testing::Test {
 protected:
  JobState() {
    // Decides by the source's name: "held" waits for the file go, "broken" fails, anything else
    // shrinks.
    installFakeTool(
        tools.path(), "cjpeg-mod",
        {0, "", "",
         "case \"$8\" in\n"
         "  *held*) " +
             waitForFileScript(work.file("started"), work.file("go")) + "; " + smallerJpegScript() +
             ";;\n"
             "  *broken*) echo 'broken input' >&2; exit 3;;\n"
             "  *) " +
             smallerJpegScript() +
             ";;\n"
             "esac"});
    session = std::make_unique<CompressSession>(tools.path());
  }

  std::string image(const std::string& name) {
    const std::string path = work.file(name + ".jpg");
    writeSomeJpeg(path);
    return session->include(path).at(0);
  }

  // GET /state as id -> status, and its "seqV2", the number of the extended channel's latest event.
  std::pair<std::map<std::string, Status>, int64_t> state() {
    const json::value answer = json::parse(get(session->port(), "/state").body);
    std::map<std::string, Status> states;
    for (const auto& entry : answer.at("images").as_array()) {
      const json::object& e = entry.as_object();
      Status status{std::string(e.at("state").as_string()), ""};
      if (e.contains("reason")) status.reason = std::string(e.at("reason").as_string());
      states[std::string(e.at("id").as_string())] = status;
    }
    return {states, answer.at("seqV2").as_int64()};
  }

  // A client that is in the client set: the server answers its "." only from there.
  std::unique_ptr<WsClient> listening() {
    auto client = std::make_unique<WsClient>(session->port(), "http://localhost", "kivo.v2");
    client->sendText(".");
    auto dot = client->read();
    EXPECT_TRUE(dot && dot->text == ".");
    return client;
  }

  // The next n events of the jobs (COMPRESS_…), passing over the channel's other kinds.
  static std::vector<std::string> jobEvents(WsClient& client, size_t n) {
    std::vector<std::string> texts;
    while (texts.size() < n) {
      std::optional<WsMessage> next = client.read();
      if (!next) break;
      if (json::parse(next->text).at("kind").as_string().starts_with("COMPRESS_"))
        texts.push_back(next->text);
    }
    return texts;
  }

  TempDir tools, work;
  std::unique_ptr<CompressSession> session;
};

TEST_F(JobState, EachImageIsFollowedThroughTheQueueAndEventsAreNumberedInOrder) {
  auto client = listening();
  const std::string done = image("done"), broken = image("broken"), plain = image("plain");
  std::vector<std::string> held;
  for (size_t i = 0; i < serverJobBound(); ++i) held.push_back(image("held" + std::to_string(i)));
  const std::string waiting = image("waiting");
  // Registrations are events of the extended channel only.
  EXPECT_EQ(json::parse(get(session->port(), "/state").body).at("seq"), 0);

  session->compress({done, broken});
  ASSERT_TRUE(session->succeeded(work.file("done.jpg")));
  ASSERT_EQ(session->outcome(work.file("broken.jpg")),
            "!!! exit status 3|broken input");  // the line ends at its newline
  std::vector<std::string> ids = held;
  ids.push_back(waiting);
  session->compress(ids);
  ASSERT_TRUE(eventually([&] { return session->started(work.file("held0.jpg")) == 1; }));
  ASSERT_TRUE(eventually([&] { return recordedCalls(tools.path(), "cjpeg-mod").size() == 2 + held.size(); }));

  auto [states, seq] = state();
  EXPECT_EQ(states[done], (Status{"done", ""}));
  EXPECT_EQ(states[broken], (Status{"failed", "exit status 3|broken input\n"}));
  EXPECT_EQ(states[plain], (Status{"idle", ""}));
  for (const std::string& id : held) EXPECT_EQ(states[id], (Status{"running", ""}));
  EXPECT_EQ(states[waiting], (Status{"waiting", ""}));

  session->restore({waiting, done});
  std::tie(states, seq) = state();
  EXPECT_EQ(states[waiting], (Status{"idle", ""}));  // taken off the queue before it ran
  EXPECT_EQ(states[done], (Status{"restored", ""}));
  writeBytes(work.file("go"), "");
  for (size_t i = 0; i < held.size(); ++i)
    ASSERT_TRUE(session->succeeded(work.file("held" + std::to_string(i) + ".jpg")));

  // Every event reached the client numbered one after another, the withdrawal among them, up to
  // the end of the second batch.
  std::vector<std::string> texts;
  while (texts.empty() ||
         texts.back().find(R"("kind":"BATCH_DONE","payload":{"batch":2,)") == std::string::npos) {
    std::optional<WsMessage> next = client->read();
    ASSERT_TRUE(next) << ::testing::PrintToString(texts);
    texts.push_back(next->text);
  }
  int64_t last = 0;
  bool withdrawn = false, reasoned = false;
  for (const std::string& text : texts) {
    const json::object event = json::parse(text).as_object();
    EXPECT_EQ(event.at("seq").as_int64(), last + 1) << text;
    last = event.at("seq").as_int64();
    withdrawn |= text == R"({"kind":"COMPRESS_WITHDRAWN","payload":{"id":")" + waiting +
                             R"(","reason":"restored"},"seq":)" + std::to_string(last) + "}";
    reasoned |=
        text ==
        R"({"kind":"COMPRESS_FAILED","payload":{"code":"tool_failed","error":"COMPRESS_FAILED","id":")" +
            broken + R"(","reason":"exit status 3|broken input\n"},"seq":)" + std::to_string(last) + "}";
  }
  EXPECT_TRUE(withdrawn);
  EXPECT_TRUE(reasoned);
  EXPECT_EQ(state().second, last);  // a client that reconnects knows it missed nothing
  for (const std::string& id : held) EXPECT_EQ(state().first[id], (Status{"done", ""}));
}

TEST_F(JobState, ARemovedWaitingImageIsReportedAndLeavesTheState) {
  std::vector<std::string> held;
  for (size_t i = 0; i < serverJobBound(); ++i) held.push_back(image("held" + std::to_string(i)));
  const std::string waiting = image("waiting");
  auto client = listening();
  std::vector<std::string> ids = held;
  ids.push_back(waiting);
  session->compress(ids);
  ASSERT_TRUE(eventually([&] { return recordedCalls(tools.path(), "cjpeg-mod").size() == held.size(); }));

  EXPECT_EQ(post(session->port(), "/remove", R"({"ids":[")" + waiting + "\"]}").body, R"({"success":true})");
  EXPECT_FALSE(state().first.contains(waiting));
  std::vector<std::string> starts = client->readTexts(held.size() + 1);
  ASSERT_EQ(starts.size(), held.size() + 1);
  EXPECT_NE(starts.back().find(R"({"kind":"COMPRESS_WITHDRAWN","payload":{"id":")" + waiting +
                               R"(","reason":"removed"})"),
            std::string::npos)
      << starts.back();
  writeBytes(work.file("go"), "");
  for (size_t i = 0; i < held.size(); ++i)
    ASSERT_TRUE(session->succeeded(work.file("held" + std::to_string(i) + ".jpg")));
}

// Commands for an image whose job runs answer at once; what they ask is done once the job has
// reported its outcome, in the order they came.
TEST_F(JobState, CommandsForARunningImageApplyAfterItsOutcomeInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> commands;  // in this order, each naming the running image
    std::vector<std::string> after;     // the event kinds that follow its outcome
    std::optional<Status> state;        // its state in the end; nothing once it is removed
  };
  const std::vector<Case> cases{
      {"compress, restore", {"/compress", "/restore"}, {"COMPRESS_WITHDRAWN"}, Status{"restored", ""}},
      {"restore, compress",
       {"/restore", "/compress"},
       {"COMPRESS_START", "COMPRESS_SUCCESS"},
       Status{"done", ""}},
      {"compress, remove", {"/compress", "/remove"}, {"COMPRESS_WITHDRAWN"}, std::nullopt},
      {"remove, compress", {"/remove", "/compress"}, {}, std::nullopt},
  };
  auto client = listening();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "held" + std::to_string(i), id = image(name), path = work.file(name + ".jpg");
    const std::string original = readBytes(path);
    fs::remove(work.file("go"));
    fs::remove(work.file("started"));
    session->compress({id});
    ASSERT_TRUE(eventually([&] { return fileExists(work.file("started")); }));
    for (const std::string& route : c.commands)
      EXPECT_EQ(post(session->port(), route, R"({"ids":[")" + id + "\"]}").status, 200);
    // Nothing applied yet: the image still compresses, its backup is kept; a removed one has
    // left the registry at once.
    if (c.state) EXPECT_EQ(state().first[id], (Status{"running", ""}));
    else EXPECT_FALSE(state().first.contains(id));
    EXPECT_TRUE(fileExists(session->backupOf(path)));
    writeBytes(work.file("go"), "");

    const std::vector<std::string> texts = jobEvents(*client, 2 + c.after.size());
    ASSERT_EQ(texts.size(), 2 + c.after.size());
    std::vector<std::string> kinds;
    for (const std::string& text : texts)
      kinds.push_back(std::string(json::parse(text).at("kind").as_string()));
    std::vector<std::string> expected{"COMPRESS_START", "COMPRESS_SUCCESS"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(kinds, expected);
    if (c.state) {
      ASSERT_TRUE(eventually([&] { return state().first[id] == *c.state; }));
      EXPECT_EQ(readBytes(path) == original, c.state->state == "restored");
    } else {
      ASSERT_TRUE(eventually([&] { return !fileExists(session->backupOf(path)); }));
      EXPECT_FALSE(state().first.contains(id));
      EXPECT_EQ(readBytes(path).size(), smallerSizeOfSomeJpeg());  // the result stays
    }
  }
  client->sendText(".");  // no further job event came before the echo
  for (auto next = client->read(); next && next->text != "."; next = client->read())
    EXPECT_FALSE(json::parse(next->text).at("kind").as_string().starts_with("COMPRESS_")) << next->text;
}

}  // namespace
}  // namespace kivo::testing
