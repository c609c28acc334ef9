// A job meets what arrives while it runs: a removal right after the dispatcher took the image off
// the queue wins, and leaves no backup, journal record or claim behind; a stop that outlasts a
// tool's patience leaves none of the tool's own scratch files behind either.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(JobRaces, ARemovalWinsOverAJobJustTakenOffTheQueue) {
  TempDir tools, work;
  installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
  const std::string cache = work.file("cache");
  auto session = std::make_unique<CompressSession>(tools.path(), cache);
  // Each removal follows its compression as closely as a client can: some meet the image still
  // waiting, some a job that has just begun, some a finished one.
  constexpr int kRounds = 40;
  std::vector<std::string> paths;
  for (int round = 0; round < kRounds; ++round) {
    paths.push_back(work.file("r" + std::to_string(round) + "/a.jpg"));
    fs::create_directories(fs::path(paths.back()).parent_path());
    writeSomeJpeg(paths.back());
  }
  const std::string original = readBytes(paths[0]), result = smallerJpegOf(paths[0]);
  for (const std::string& path : paths) {
    const std::string id = session->include(path).at(0);
    session->compress({id});
    EXPECT_EQ(post(session->port(), "/remove", R"({"ids":[")" + id + "\"]}").body, R"({"success":true})");
  }
  // Jobs start in queue order: once a later image is done, every earlier job has begun.
  const std::string last = work.file("last.jpg");
  writeSomeJpeg(last);
  session->compress(session->include(last));
  ASSERT_TRUE(session->succeeded(last));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const size_t jobs = session->started(path);
    ASSERT_LE(jobs, 1u);
    if (jobs == 0) {
      EXPECT_EQ(readBytes(path), original);
      continue;
    }
    const std::string outcome = session->outcome(path);
    // Done before the removal came: the result stays, and the removal deleted its backup.
    const bool done = outcome.rfind(">>> ", 0) == 0;
    if (!done) EXPECT_EQ(outcome, "!!! the image was removed");
    EXPECT_EQ(readBytes(path), done ? result : original);
  }
  EXPECT_EQ(listFolder(cache + "/backup"),
            std::set<std::string>{fs::path(session->backupOf(last)).filename().string()});
  EXPECT_EQ(listFolder(work.file("r0")), std::set<std::string>{"a.jpg"});

  // Nothing holds the files: registered anew, each is plain, and compresses again.
  session.reset();
  session = std::make_unique<CompressSession>(tools.path(), cache);
  for (const std::string& path : paths) {
    const std::string id = session->include(path).at(0);
    EXPECT_FALSE(session->compressedSize(id).has_value()) << path;
    session->compress({id});
  }
  for (const std::string& path : paths) {
    const std::string outcome = session->outcome(path);
    EXPECT_TRUE(outcome.rfind(">>> ", 0) == 0 || outcome == "!!! COMPRESS_LARGER") << path << " " << outcome;
  }
}

TEST(JobRaces, AToolStoppedByAStopLeavesNoFileOfItsOwnBehind) {
  TempDir tools, work;
  // advpng rewrites its file through a scratch file of its own beside it, "<file>.tmp<n>".
  installFakeTool(tools.path(), "pngquant-mod", {0, "", "", "cp \"$1\" \"${2#--output=}\""});
  for (const char* recompressor : {"advpng", "advdef"})
    installFakeTool(
        tools.path(), recompressor,
        {0, "", "", "touch \"$3.tmp4242\"\n" + waitForFileScript(work.file("started"), work.file("never"))});
  for (const std::string& out : {std::string(), work.file("out")}) {
    SCOPED_TRACE(out);
    fs::remove(work.file("started"));
    const std::string folder = work.file(out.empty() ? "in place" : "to a folder"), path = folder + "/a.png";
    fs::create_directories(folder);
    if (!out.empty()) fs::create_directories(out);
    savePng(photo(48, 32), path);
    const std::string original = readBytes(path);
    CompressSession session(tools.path());
    session.compress(session.include(path), out.empty() ? "{}" : outputDirOption(out));
    ASSERT_TRUE(eventually([&] { return fileExists(work.file("started")); }));

    session.server().signal(SIGTERM);  // the tool outlasts the five seconds a stop gives it
    EXPECT_EQ(session.server().waitExit(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(session.server().waitOut("[task] compress !!! " + path + " tool stopped: server stopping"));
    EXPECT_EQ(listFolder(folder), std::set<std::string>{"a.png"});
    if (!out.empty()) { EXPECT_TRUE(listFolder(out).empty()); }
    EXPECT_EQ(readBytes(path), original);
  }
}

}  // namespace
}  // namespace kivo::testing
