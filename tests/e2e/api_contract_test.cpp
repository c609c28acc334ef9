// What a front-end relies on, through the real binary with fake tools: the original event channel
// byte for byte, the extended one (kivo.v2) and its batched form (kivo.v2.batch), batches and
// their BATCH_DONE, POST /cancel, the codes and sizes of /state across a restart, the filters of
// /images, output folders that are made or keep the tree, where a result written elsewhere is, and
// option keys that name nothing. Every event received is validated against the OpenAPI document's
// event schemas by tests/support/openapi_check.py.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The stand-in JPEG re-encoder: "broken" fails, "slow" runs until it is stopped (having touched
// the file `started`), anything else shrinks.
FakeTool reencoder(const std::string& started) {
  return {0, "", "",
          "case \"$8\" in\n"
          "  *broken*) echo 'broken input' >&2; exit 3;;\n"
          "  *slow*) " +
              waitForFileScript(started, started + ".never") +
              "; exit 0;;\n"
              "  *) " +
              smallerJpegScript() + ";;\nesac"};
}

json::object parsed(const std::string& text) { return json::parse(text).as_object(); }

class ApiContract : public ::testing::Test {
 protected:
  ApiContract() {
    fs::create_directories(tools.path());
    installFakeTool(tools.path(), "cjpeg-mod", reencoder(started));
  }
  void TearDown() override {
    if (events.empty()) return;
    const std::string cases = work.file("events.json");
    writeBytes(cases, json::serialize(json::object{{"events", events}}));
    ChildProcess checker({"/usr/bin/python3", apiChecker(), apiDocument(), cases});
    EXPECT_EQ(checker.waitExit(60s), 0) << checker.out();
  }

  int port() const { return server->port(); }

  // Writes the JPEG files (paths under the work folder) and includes their folder; the IDs by name.
  std::vector<std::string> include(const std::vector<std::string>& names,
                                   const std::string& folder = "pictures") {
    for (const std::string& name : names) {
      fs::create_directories(fs::path(work.file(folder + "/" + name)).parent_path());
      writeSomeJpeg(work.file(folder + "/" + name));
    }
    const HttpAnswer answer =
        post(port(), "/include", json::serialize(json::object{{"paths", json::array{work.file(folder)}}}));
    std::vector<std::string> ids;
    const json::object files = parsed(answer.body);
    for (const std::string& name : names)
      for (const auto& file : files.at("files").as_array())
        if (file.at("path").as_string() == work.file(folder + "/" + name))
          ids.emplace_back(file.at("id").as_string());
    EXPECT_EQ(ids.size(), names.size()) << answer.body;
    return ids;
  }

  json::object compress(const std::vector<std::string>& ids, const json::object& option = {}) {
    json::array list;
    for (const std::string& id : ids) list.emplace_back(id);
    const HttpAnswer answer =
        post(port(), "/compress", json::serialize(json::object{{"ids", list}, {"option", option}}));
    EXPECT_EQ(answer.status, 200);
    return parsed(answer.body);
  }

  // The next n messages of the client, each kept for validation against schema.
  std::vector<std::string> received(WsClient& client, size_t n, const std::string& schema) {
    std::vector<std::string> texts = client.readTexts(n);
    EXPECT_EQ(texts.size(), n) << server->out();
    for (const std::string& text : texts) events.push_back(json::object{{"schema", schema}, {"text", text}});
    texts.resize(n);  // what did not come reads as nothing
    return texts;
  }

  // Extended messages up to and including the BATCH_DONE of every one of the batches.
  std::vector<json::object> untilBatchDone(WsClient& client, std::set<uint64_t> batches) {
    std::vector<json::object> seen;
    while (!batches.empty()) {
      std::vector<std::string> next = received(client, 1, "ExtendedEvent");
      if (next[0].empty()) return seen;
      seen.push_back(parsed(next[0]));
      const json::object& payload = seen.back().at("payload").as_object();
      if (seen.back().at("kind") == "BATCH_DONE") batches.erase(payload.at("batch").to_number<uint64_t>());
    }
    return seen;
  }
  std::vector<json::object> untilBatchDone(WsClient& client, uint64_t batch) {
    return untilBatchDone(client, std::set<uint64_t>{batch});
  }
  // Extended messages up to and including the n-th COMPRESS_START.
  std::vector<json::object> untilStarted(WsClient& client, size_t n) {
    std::vector<json::object> seen;
    while (n > 0) {
      std::vector<std::string> next = received(client, 1, "ExtendedEvent");
      if (next[0].empty()) return seen;
      seen.push_back(parsed(next[0]));
      if (seen.back().at("kind") == "COMPRESS_START") --n;
    }
    return seen;
  }

  json::object stateOf(const std::string& id) {
    const json::object state = parsed(get(port(), "/state").body);
    for (const auto& image : state.at("images").as_array())
      if (image.at("id").as_string() == id) return image.as_object();
    return {};
  }

  static void joined(WsClient& client) {
    client.sendText(".");
    auto dot = client.read();
    ASSERT_TRUE(dot);
    ASSERT_EQ(dot->text, ".");
  }

  TempDir tools, work;
  std::string started = work.file("started");
  std::unique_ptr<KivoServer> server =
      std::make_unique<KivoServer>(KivoServer::defaultArgs(work.file("cache"), {"-binDir", tools.path()}));
  json::array events;
};

std::string original(const std::string& kind, const std::string& payload, int seq) {
  return R"({"kind":")" + kind + R"(","payload":)" + payload + R"(,"seq":)" + std::to_string(seq) + "}";
}

TEST_F(ApiContract, TheOriginalChannelCarriesExactlyTheOriginalEventsAndKivoV2TheRest) {
  WsClient plain(port()), extended(port(), "http://localhost", "kivo.v2");
  // Any other sub-protocol is echoed, as the handshake always has, and gets the original channel.
  WsClient other(port(), "http://localhost", "chat");
  EXPECT_EQ(plain.protocol(), "");
  EXPECT_EQ(extended.protocol(), "kivo.v2");
  EXPECT_EQ(other.protocol(), "chat");
  joined(plain);
  joined(extended);
  joined(other);
  const std::vector<std::string> ids = include({"broken.jpg", "shrinks.jpg"});
  const std::string broken = ids[0], shrinks = ids[1];
  EXPECT_EQ(received(extended, 1, "ExtendedEvent")[0],
            original("IMAGES_ADDED", R"({"ids":[")" + broken + R"(",")" + shrinks + R"("]})", 1));

  EXPECT_EQ(json::serialize(compress({shrinks})), R"({"ack":true,"batch":1,"queued":1,"seq":0,"seqV2":1})");
  const std::string shrunk = std::to_string(smallerSizeOfSomeJpeg());
  const std::string success = R"({"compressed_size":)" + shrunk + R"(,"id":")" + shrinks + R"("})";
  const std::vector<std::string> originalEvents{
      original("COMPRESS_START", R"({"id":")" + shrinks + R"("})", 1),
      original("COMPRESS_SUCCESS", success, 2)};
  EXPECT_EQ(received(plain, 2, "OriginalEvent"), originalEvents);
  EXPECT_EQ(received(other, 2, "OriginalEvent"), originalEvents);
  const auto saved = fs::file_size(work.file("pictures/broken.jpg")) - smallerSizeOfSomeJpeg();
  EXPECT_EQ(received(extended, 3, "ExtendedEvent"),
            (std::vector<std::string>{original("COMPRESS_START", R"({"id":")" + shrinks + R"("})", 2),
                                      original("COMPRESS_SUCCESS", success, 3),
                                      original("BATCH_DONE",
                                               R"({"batch":1,"bytes_saved":)" + std::to_string(saved) +
                                                   R"(,"done":1,"failed":0,"not_smaller":0,"withdrawn":0})",
                                               4)}));

  EXPECT_EQ(json::serialize(compress({broken})), R"({"ack":true,"batch":2,"queued":1,"seq":2,"seqV2":4})");
  const std::vector<std::string> plainFailure = received(plain, 2, "OriginalEvent");
  ASSERT_EQ(plainFailure.size(), 2u);
  EXPECT_EQ(plainFailure[0], original("COMPRESS_START", R"({"id":")" + broken + R"("})", 3));
  // The original payload: error, id and reason, no code.
  EXPECT_TRUE(std::regex_match(
      plainFailure[1],
      std::regex(R"(\{"kind":"COMPRESS_FAILED","payload":\{"error":"COMPRESS_FAILED","id":")" + broken +
                 R"(","reason":"exit status 3\|broken input[^"]*"\},"seq":4\})")))
      << plainFailure[1];
  const std::vector<json::object> failure = untilBatchDone(extended, 2);
  ASSERT_EQ(failure.size(), 3u);
  EXPECT_EQ(failure[1].at("payload").at("code"), "tool_failed");
  EXPECT_EQ(failure[2].at("payload").at("failed"), 1);

  ASSERT_EQ(post(port(), "/restore", R"({"ids":[")" + shrinks + R"("]})").status, 200);
  EXPECT_EQ(received(extended, 1, "ExtendedEvent")[0],
            original("RESTORED", R"({"id":")" + shrinks + R"("})", 8));
  ASSERT_EQ(post(port(), "/remove", R"({"ids":[")" + broken + R"("]})").status, 200);
  EXPECT_EQ(received(extended, 1, "ExtendedEvent")[0],
            original("IMAGES_REMOVED", R"({"ids":[")" + broken + R"("]})", 9));

  // The original client saw none of those, and no gap in its numbers.
  compress({shrinks});
  EXPECT_EQ(received(plain, 2, "OriginalEvent"),
            (std::vector<std::string>{original("COMPRESS_START", R"({"id":")" + shrinks + R"("})", 5),
                                      original("COMPRESS_SUCCESS", success, 6)}));
  const json::object state = parsed(get(port(), "/state").body);
  EXPECT_EQ(state.at("seq"), 6);
  EXPECT_EQ(untilBatchDone(extended, 3).size(), 3u);
  EXPECT_EQ(parsed(get(port(), "/state").body).at("seqV2"), 12);
}

TEST_F(ApiContract, CancelStopsRunningJobsAndWithdrawsWaitingOnesLeavingEveryFileAsItWas) {
  WsClient plain(port()), extended(port(), "http://localhost", "kivo.v2");
  joined(plain);
  joined(extended);
  const std::vector<std::string> ids = include({"done.jpg", "slow1.jpg", "slow2.jpg", "slow3.jpg"});
  received(extended, 1, "ExtendedEvent");
  ASSERT_EQ(compress({ids[0]}).at("queued"), 1);
  untilBatchDone(extended, 1);
  received(plain, 2, "OriginalEvent");
  const std::string doneBytes = readBytes(work.file("pictures/done.jpg"));
  const std::string slowBytes = readBytes(work.file("pictures/slow1.jpg"));

  const json::object answer = compress({ids[1], ids[2], ids[3]});
  EXPECT_EQ(answer.at("queued"), 3);
  // As many start as there are workers (the first job's has finished); the others wait, and no
  // job starts until the cancel.
  const size_t running = std::min<size_t>(serverJobBound(), 3);
  std::vector<json::object> events = untilStarted(extended, running);
  ASSERT_TRUE(eventually([&] { return fileExists(started); }));
  // Asking again puts the running images in line once more (the waiting ones are in line already);
  // a third time adds nothing.
  EXPECT_EQ(compress({ids[1], ids[2], ids[3]}).at("queued"), static_cast<int64_t>(running));
  EXPECT_EQ(compress({ids[1], ids[2], ids[3]}).at("queued"), 0);
  ASSERT_EQ(post(port(), "/cancel", "{}").body, R"({"success":true})");

  // Every slow image ends as withdrawn, whether it was waiting or running; the compressions asked
  // for again are dropped with it.
  std::set<std::string> stopped;
  size_t originalKinds = 0;  // starts and failures, which the original channel also carries
  for (json::object& event : untilBatchDone(extended, {2, 3, 4})) events.push_back(std::move(event));
  for (const json::object& event : events) {
    const json::object& payload = event.at("payload").as_object();
    if (event.at("kind") == "COMPRESS_START") ++originalKinds;
    if (event.at("kind") == "COMPRESS_WITHDRAWN") {
      EXPECT_EQ(payload.at("reason"), "cancelled");
      stopped.insert(std::string(payload.at("id").as_string()));
    } else if (event.at("kind") == "COMPRESS_FAILED") {
      ++originalKinds;
      EXPECT_EQ(payload.at("code"), "cancelled");
      stopped.insert(std::string(payload.at("id").as_string()));
    } else if (event.at("kind") == "BATCH_DONE") {
      EXPECT_EQ(payload.at("done"), 0);
      EXPECT_EQ(payload.at("failed"), 0);
      if (payload.at("batch") == 2) { EXPECT_EQ(payload.at("withdrawn"), 3); }
    }
  }
  EXPECT_EQ(stopped, (std::set<std::string>{ids[1], ids[2], ids[3]}));
  for (const char* name : {"slow1.jpg", "slow2.jpg", "slow3.jpg"})
    EXPECT_EQ(readBytes(work.file(std::string("pictures/") + name)), slowBytes) << name;
  // The finished image keeps its result; the stopped ones are as they were before their jobs.
  EXPECT_NE(doneBytes, slowBytes);
  EXPECT_EQ(readBytes(work.file("pictures/done.jpg")), doneBytes);
  EXPECT_EQ(stateOf(ids[0]).at("state"), "done");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(stateOf(ids[i]).at("state"), "idle") << ids[i];
  // The original channel told the stopped jobs as failures, and nothing of the withdrawals.
  for (const std::string& text : received(plain, originalKinds, "OriginalEvent"))
    EXPECT_TRUE(text.find("COMPRESS_START") != std::string::npos ||
                text.find(R"("error":"COMPRESS_FAILED")") != std::string::npos)
        << text;
}

// kivo.v2.batch: the extended channel's events, each byte for byte as kivo.v2 sends it and in the
// same order, several to a message. A stop of many waiting jobs, whose withdrawals all come at
// once, reaches such a client as a few messages.
TEST_F(ApiContract, TheBatchedChannelCarriesTheExtendedEventsUnchangedSeveralToAMessage) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("slow" + std::to_string(i) + ".jpg");
  const std::vector<std::string> ids = include(names);
  WsClient extended(port(), "http://localhost", "kivo.v2"),
      batched(port(), "http://localhost", "kivo.v2.batch");
  EXPECT_EQ(batched.protocol(), "kivo.v2.batch");
  joined(extended);
  joined(batched);
  compress(ids);
  ASSERT_TRUE(eventually([&] { return fileExists(started); }));
  ASSERT_EQ(post(port(), "/cancel", "{}").body, R"({"success":true})");
  std::vector<std::string> singles;
  while (singles.empty() || singles.back().find(R"("kind":"BATCH_DONE")") == std::string::npos) {
    singles.push_back(received(extended, 1, "ExtendedEvent")[0]);
    ASSERT_FALSE(singles.back().empty()) << "after " << singles.size() << " events";
  }
  ASSERT_GE(singles.size(), names.size() + 1);

  // Each message is an array of events (the client checks it against ExtendedEventBatch); joined
  // together they are the single events, byte for byte.
  std::string joinedSingles, joinedBatches;
  for (const std::string& text : singles) joinedSingles += (joinedSingles.empty() ? "" : ",") + text;
  size_t messages = 0;
  for (size_t got = 0; got < singles.size(); ++messages) {
    const std::optional<WsMessage> message = batched.read();
    ASSERT_TRUE(message) << "after " << got << " of " << singles.size() << " events";
    const std::string& text = message->text;
    ASSERT_TRUE(message->isText && text.starts_with("[{") && text.ends_with("}]")) << text.substr(0, 200);
    got += json::parse(text).as_array().size();
    joinedBatches += (joinedBatches.empty() ? "" : ",") + text.substr(1, text.size() - 2);
  }
  EXPECT_TRUE(joinedBatches == joinedSingles) << "the batched events are not the single ones";
  EXPECT_LT(messages, singles.size() / 10) << messages << " messages for " << singles.size() << " events";
}

TEST_F(ApiContract, ACompressAnswerCountsWhatItQueuedAndNamesEveryKeyItIgnored) {
  WsClient extended(port(), "http://localhost", "kivo.v2");
  joined(extended);
  const std::vector<std::string> ids = include({"a.jpg"});
  received(extended, 1, "ExtendedEvent");
  const HttpAnswer typo =
      post(port(), "/compress",
           R"({"IDS":["nothing"],"Option":{"output_dir":"/x","keepdate":true,"KEEPDATES":true},"extra":1})");
  EXPECT_EQ(
      typo.body,
      R"({"ack":true,"batch":1,"ignored":["option.output_dir","option.keepdate","extra"],"queued":0,"seq":0,"seqV2":1})");
  ASSERT_TRUE(
      server->waitOut("[http] /compress ignored unknown keys: option.output_dir, option.keepdate, extra"));
  // A batch that queued nothing is over at once.
  EXPECT_EQ(received(extended, 1, "ExtendedEvent")[0],
            original("BATCH_DONE",
                     R"({"batch":1,"bytes_saved":0,"done":0,"failed":0,"not_smaller":0,"withdrawn":0})", 2));
  const json::object exact = compress(ids, {{"outputDir", ""}, {"keepDates", true}, {"keepFolders", false}});
  EXPECT_FALSE(exact.contains("ignored"));
  EXPECT_EQ(exact.at("queued"), 1);
  untilBatchDone(extended, 2);
  const std::string out = server->out();
  EXPECT_EQ(out.find("ignored unknown keys"), out.rfind("ignored unknown keys")) << "one warning per request";
}

TEST_F(ApiContract, StateCarriesCodesSizesAndTheInstanceAndADoneImageStaysDoneAfterARestart) {
  const std::vector<std::string> ids = include({"broken.jpg", "shrinks.jpg"});
  compress(ids);
  ASSERT_TRUE(eventually(
      [&] { return stateOf(ids[1]).at("state") == "done" && stateOf(ids[0]).at("state") == "failed"; }));
  const auto original = static_cast<int64_t>(fs::file_size(work.file("pictures/broken.jpg")));
  const auto shrunk = static_cast<int64_t>(smallerSizeOfSomeJpeg());
  const json::object failed = stateOf(ids[0]);
  EXPECT_EQ(failed.at("code"), "tool_failed");
  EXPECT_EQ(failed.at("originalSize"), original);
  EXPECT_FALSE(failed.contains("compressedSize"));
  EXPECT_EQ(json::serialize(stateOf(ids[1])), R"({"compressedSize":)" + std::to_string(shrunk) +
                                                  R"(,"id":")" + ids[1] + R"(","originalSize":)" +
                                                  std::to_string(original) + R"(,"state":"done"})");
  const json::object first = parsed(get(port(), "/state").body);
  EXPECT_EQ(first.at("instance"), parsed(get(port(), "/info").body).at("instance"));

  // A new process over the same cache: new IDs and instance, and the result is remembered.
  server.reset();
  server =
      std::make_unique<KivoServer>(KivoServer::defaultArgs(work.file("cache"), {"-binDir", tools.path()}));
  include({}, "pictures");
  const json::array files = parsed(get(port(), "/images").body).at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  const std::string shrinks(files[1].at("id").as_string());
  const json::object restarted = parsed(get(port(), "/state").body);
  EXPECT_NE(restarted.at("instance"), first.at("instance"));
  EXPECT_EQ(json::serialize(stateOf(shrinks)), R"({"compressedSize":)" + std::to_string(shrunk) +
                                                   R"(,"id":")" + shrinks + R"(","originalSize":)" +
                                                   std::to_string(original) + R"(,"state":"done"})");
}

TEST_F(ApiContract, TheListingFiltersByFolderAndByIdsAndIsUnchangedWithout) {
  const std::vector<std::string> ids = include({"a/x.jpg", "a/sub/y.jpg", "ab/z.jpg", "b/x.jpg"});
  auto listed = [&](const std::string& query) {
    std::vector<std::string> found;
    const json::object answer = parsed(get(port(), "/images" + query).body);
    for (const auto& file : answer.at("files").as_array()) found.emplace_back(file.at("id").as_string());
    return found;
  };
  const std::string folder = work.file("pictures/a");
  // ids: x, y, z, b/x in the order named; listings are in byte order of the paths (a/sub/y first).
  EXPECT_EQ(listed("?folder=" + folder), (std::vector<std::string>{ids[1], ids[0]}));
  EXPECT_EQ(listed("?folder=" + folder + "/"), (std::vector<std::string>{ids[1], ids[0]}));  // not "ab"
  EXPECT_EQ(listed("?ids=" + ids[3] + "," + ids[0] + ",nothing"), (std::vector<std::string>{ids[0], ids[3]}));
  EXPECT_EQ(listed("?ids=" + ids[3] + "," + ids[0] + "&folder=" + folder),
            (std::vector<std::string>{ids[0]}));
  EXPECT_EQ(listed("?ids="), std::vector<std::string>{});
  EXPECT_EQ(listed(""), (std::vector<std::string>{ids[1], ids[0], ids[2], ids[3]}));
}

TEST_F(ApiContract, TheListingGivesOnePageWithTheCountOfAll) {
  const std::vector<std::string> ids = include({"a/x.jpg", "a/sub/y.jpg", "ab/z.jpg", "b/x.jpg"});
  // In byte order of the paths: y, x, z, b/x.
  const std::vector<std::string> ordered{ids[1], ids[0], ids[2], ids[3]};
  const std::string folder = work.file("pictures/a");
  struct Case {
    std::string query;
    std::vector<std::string> listed;
    std::string total;
  } cases[] = {
      {"?limit=2", {ordered[0], ordered[1]}, "4"},
      {"?offset=1&limit=2", {ordered[1], ordered[2]}, "4"},
      {"?offset=3", {ordered[3]}, "4"},
      {"?offset=9&limit=1", {}, "4"},
      {"?limit=0", {}, "4"},
      {"?folder=" + folder + "&offset=1", {ordered[1]}, "2"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = get(port(), "/images" + c.query);
    const json::object listing = parsed(answer.body);
    std::vector<std::string> found;
    for (const auto& file : listing.at("files").as_array()) found.emplace_back(file.at("id").as_string());
    EXPECT_EQ(found, c.listed) << c.query;
    EXPECT_EQ(answer.header("X-Total-Count"), c.total) << c.query;
  }
  for (const char* bad :
       {"?limit=-1", "?limit=", "?offset=1x", "?limit=%2B1", "?limit=99999999999999999999999"}) {
    const HttpAnswer answer = get(port(), std::string("/images") + bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_EQ(parsed(answer.body).at("error"), "bad_query") << bad;
  }
}

TEST_F(ApiContract, AnOutputFolderIsMadeOnRequestAndKeepsTheTreeOnRequest) {
  const std::vector<std::string> ids = include({"a/x.jpg", "b/x.jpg"});
  const std::string before = readBytes(work.file("pictures/a/x.jpg"));
  auto settled = [&] {
    return eventually([&] {
      for (const std::string& id : ids)
        if (auto state = stateOf(id).at("state"); state == "waiting" || state == "running") return false;
      return true;
    });
  };
  struct Case {
    std::string label;
    json::object option;
    std::multiset<std::string> outcomes;  // "done" or the code, of either image
    std::vector<std::string> results;
  };
  const std::string out = work.file("out/new"), tree = work.file("tree");
  fs::create_directories(tree);
  const std::vector<Case> cases{
      {"a missing folder fails each image", {{"outputDir", out}}, {"output_folder", "output_folder"}, {}},
      {"made on request; the two x.jpg collide",
       {{"outputDir", out}, {"createOutputDir", true}},
       {"done", "output_exists"},
       {out + "/x.jpg"}},
      {"the tree kept, sub-folders made",
       {{"outputDir", tree}, {"keepFolders", true}},
       {"done", "done"},
       {tree + "/a/x.jpg", tree + "/b/x.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    compress(ids, c.option);
    ASSERT_TRUE(settled());
    std::multiset<std::string> outcomes;
    for (const std::string& id : ids) {
      const json::object state = stateOf(id);
      outcomes.insert(state.at("state") == "done" ? "done" : std::string(state.at("code").as_string()));
    }
    EXPECT_EQ(outcomes, c.outcomes);
    for (const std::string& result : c.results) EXPECT_TRUE(fileExists(result)) << result;
    EXPECT_EQ(readBytes(work.file("pictures/a/x.jpg")), before);  // the originals are never touched
    ASSERT_EQ(post(port(), "/restore", json::serialize(json::object{{"ids", json::value_from(ids)}})).status,
              200);
  }
  EXPECT_FALSE(fileExists(out + "/x.jpg"));  // restored: the result is gone, the made folder stays
  EXPECT_TRUE(fs::is_directory(out));
}

TEST_F(ApiContract, AResultElsewhereIsNamedByStateAndTheExtendedChannelOnly) {
  WsClient plain(port()), extended(port(), "http://localhost", "kivo.v2");
  joined(plain);
  joined(extended);
  const std::vector<std::string> ids = include({"away.jpg", "here.jpg"});
  const std::string away = ids[0], here = ids[1], out = work.file("results");
  received(extended, 1, "ExtendedEvent");  // IMAGES_ADDED
  const std::string success =
      R"({"compressed_size":)" + std::to_string(smallerSizeOfSomeJpeg()) + R"(,"id":")";

  const uint64_t intoFolder =
      compress({away}, {{"outputDir", out}, {"createOutputDir", true}}).at("batch").to_number<uint64_t>();
  // The original client's event is as it always was; the extended one names the result.
  EXPECT_EQ(received(plain, 2, "OriginalEvent")[1],
            original("COMPRESS_SUCCESS", success + away + R"("})", 2));
  const std::vector<json::object> awayEvents = untilBatchDone(extended, intoFolder);
  ASSERT_EQ(awayEvents.size(), 3u);
  EXPECT_EQ(std::string(awayEvents[1].at("payload").at("result_path").as_string()), out + "/away.jpg");
  EXPECT_EQ(std::string(stateOf(away).at("resultPath").as_string()), out + "/away.jpg");

  // A result that took the image's place is the image's own file: nothing to name.
  const uint64_t inPlace = compress({here}).at("batch").to_number<uint64_t>();
  const std::vector<json::object> hereEvents = untilBatchDone(extended, inPlace);
  ASSERT_EQ(hereEvents.size(), 3u);
  EXPECT_EQ(hereEvents[1].at("kind"), "COMPRESS_SUCCESS");
  EXPECT_FALSE(hereEvents[1].at("payload").as_object().contains("result_path"));
  EXPECT_FALSE(stateOf(here).contains("resultPath"));

  // Restored, the result is gone and so is its name.
  ASSERT_EQ(post(port(), "/restore", R"({"ids":[")" + away + R"("]})").status, 200);
  EXPECT_EQ(parsed(received(extended, 1, "ExtendedEvent")[0]).at("kind"), "RESTORED");
  EXPECT_FALSE(stateOf(away).contains("resultPath"));
}

}  // namespace
}  // namespace kivo::testing
