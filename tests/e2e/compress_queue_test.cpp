// The waiting queue and the compression jobs as a client sees them: the parallel bound, queueing
// each image once, restore of a waiting image, and removal while a compression runs.
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

class CompressQueue : public ::testing::Test {
 protected:
  // n real JPEG files in the folder "album", in name order.
  std::vector<std::string> jpegs(size_t n) {
    fs::create_directories(work.file("album"));
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) {
      paths.push_back(work.file("album/" + std::string(1, static_cast<char>('a' + i)) + ".jpg"));
      saveJpeg(photo(32, 24, 3, static_cast<int>(i)), paths.back(), 95);
    }
    return paths;
  }
  // cjpeg-mod that waits for the file "go" before it answers with a smaller picture.
  void startBlockingEncoder() {
    installFakeTool(tools.path(), "cjpeg-mod",
                    {0, "", "", waitForFileScript(work.file("started"), go()) + "\n" + smallerJpegScript()});
    session = std::make_unique<CompressSession>(tools.path());
  }
  // Compresses P + 3 images whose runs each note how many runs are under way, then hold their
  // slot until released: every slot is taken before any run ends, and never more.
  void expectTheJobBound() {
    const std::string running = work.file("running"), counts = work.file("counts");
    fs::create_directories(running);
    installFakeTool(tools.path(), "cjpeg-mod",
                    {0, "", "",
                     "touch " + shellQuote(running) +
                         "/$$\n"
                         "ls " +
                         shellQuote(running) + " | wc -l >> " + shellQuote(counts) + "\n" +
                         waitForFileScript(work.file("started"), go()) +
                         "\n"
                         "rm " +
                         shellQuote(running) + "/$$\n" + smallerJpegScript()});
    session = std::make_unique<CompressSession>(tools.path());
    const size_t images = serverJobBound() + 3;
    std::vector<std::string> paths = jpegs(images);
    session->include(work.file("album"));

    session->compress({});
    // Every slot is taken before any run ends; the images beyond the bound have to wait. Each run
    // has also written its count, or a slow one could count after the others have ended.
    auto countsWritten = [&] {
      std::string text = fileExists(counts) ? readBytes(counts) : "";
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    ASSERT_TRUE(eventually([&] {
      return listFolder(running).size() == serverJobBound() && countsWritten() == serverJobBound();
    }));
    release();
    for (const std::string& path : paths) ASSERT_TRUE(session->succeeded(path)) << session->outcome(path);
    size_t most = 0;
    std::string text = readBytes(counts);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      most = std::max(most, static_cast<size_t>(std::stoul(text.substr(at, end - at))));
      at = end + 1;
    }
    EXPECT_EQ(most, serverJobBound());
  }
  std::string go() const { return work.file("go"); }
  void release() { writeBytes(go(), ""); }

  TempDir tools, work;
  std::unique_ptr<CompressSession> session;
};

TEST_F(CompressQueue, AtMostPPlusOneJobsRunAtOnce) { expectTheJobBound(); }

// P follows the cores the server may run on (its CPU set), not all the machine has.
TEST_F(CompressQueue, OnOneCoreTwoJobsRunAtOnce) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  // The server inherits this process's CPU set; the other tests get theirs back whatever happens.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  ASSERT_EQ(serverJobBound(), 2u);
  expectTheJobBound();
}

TEST_F(CompressQueue, AWaitingImageIsQueuedOnceAndRestoreTakesItOff) {
  startBlockingEncoder();
  const size_t busy = serverJobBound();
  std::vector<std::string> paths = jpegs(busy + 3);
  std::vector<std::string> ids = session->include(work.file("album"));
  const std::string& twice = ids[busy];
  const std::string& withdrawn = ids[busy + 1];
  const std::string& last = ids[busy + 2];

  // Every job slot is taken by an image whose encoder waits; the rest has to wait in the queue.
  session->compress(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<long>(busy)));
  ASSERT_TRUE(eventually([&] { return recordedCalls(tools.path(), "cjpeg-mod").size() == busy; }));
  session->compress({twice, twice});
  session->compress({withdrawn});
  session->compress({twice, last});
  session->restore({withdrawn});
  release();

  // The queue keeps its order, so the withdrawn image would have started before the last one.
  ASSERT_TRUE(session->succeeded(paths[busy + 2]));
  EXPECT_EQ(session->started(paths[busy]), 1u);
  EXPECT_TRUE(session->succeeded(paths[busy]));
  EXPECT_EQ(session->started(paths[busy + 1]), 0u);
  EXPECT_EQ(session->compressedSize(withdrawn), std::nullopt);
  EXPECT_EQ(recordedCalls(tools.path(), "cjpeg-mod").size(), busy + 2);
}

TEST_F(CompressQueue, RemoveDuringACompressionAnswersAtOnceAndDeletesTheBackupWhenItEnds) {
  startBlockingEncoder();
  const std::string path = jpegs(1).at(0);
  const std::string result = smallerJpegOf(path);
  const std::string id = session->include(path).at(0);
  session->compress({id});
  ASSERT_TRUE(eventually([&] { return fileExists(work.file("started")); }));
  ASSERT_TRUE(fileExists(session->backupOf(path)));

  // The encoder holds until we release it, so an answer that waited for it would not come.
  auto removal = std::async(std::launch::async,
                            [&] { return post(session->port(), "/remove", R"({"ids":[")" + id + "\"]}"); });
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(removal.get().body, R"({"success":true})");
  EXPECT_EQ(session->summary(id), std::nullopt);     // forgotten at once
  EXPECT_TRUE(fileExists(session->backupOf(path)));  // the running compression still needs it
  release();
  EXPECT_EQ(session->outcome(path), ">>> " + std::to_string(result.size()));
  EXPECT_EQ(readBytes(path), result);
  EXPECT_TRUE(eventually([&] { return !fileExists(session->backupOf(path)); }));
  EXPECT_EQ(session->include(path).size(), 1u);  // registered anew
}

TEST_F(CompressQueue, NoRequestWaitsForARunningCompression) {
  startBlockingEncoder();
  const std::vector<std::string> paths = jpegs(5);
  const std::vector<std::string> ids = session->include(work.file("album"));
  const std::string original = readBytes(paths[0]);
  session->compress({ids[0]});
  ASSERT_TRUE(eventually([&] { return fileExists(work.file("started")); }));

  const int port = session->port();
  auto command = [port](const std::string& route, const std::string& id) {
    return [port, route, id] { return post(port, route, R"({"ids":[")" + id + "\"]}").status; };
  };
  struct Call {
    std::string name;
    std::function<int()> status;
  };
  const std::vector<Call> calls{
      {"listing", [&] { return get(port, "/images").status; }},
      {"original", [&] { return get(port, "/image/" + ids[0] + "/original").status; }},
      {"thumbnail", [&] { return get(port, "/image/" + ids[0] + "/thumbnail").status; }},
      {"include", [&] { return post(port, "/include", R"({"paths":[")" + paths[1] + "\"]}").status; }},
      {"compress of the running image", command("/compress", ids[0])},
      {"restore of the running image", command("/restore", ids[0])},
      {"compress of another", command("/compress", ids[1])},
      {"restore of another", command("/restore", ids[2])},
      {"remove of another", command("/remove", ids[3])},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    auto answer = std::async(std::launch::async, call.status);
    // The encoder holds until we release it, so an answer that waited for it would not come.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 200);
  }
  EXPECT_EQ(session->summary(ids[3]), std::nullopt);
  release();
  ASSERT_TRUE(session->succeeded(paths[0]));
  ASSERT_TRUE(session->succeeded(paths[1]));
  // Queued again and then restored: the restore, coming last, took it off the queue again.
  EXPECT_TRUE(eventually([&] { return readBytes(paths[0]) == original; }));
  EXPECT_EQ(session->started(paths[0]), 1u);
}

}  // namespace
}  // namespace kivo::testing
