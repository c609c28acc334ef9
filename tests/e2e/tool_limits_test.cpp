// A tool that grows without bound or never ends is stopped at its limit: the compression fails
// with the reason, the user's file stays as it was, and the server goes on.
#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(ToolLimits, AToolOverItsLimitIsStoppedAndTheImageKept) {
  struct Case {
    std::string limit;
    std::vector<std::string> options;
    std::string script, reason;
  };
  const std::vector<Case> cases{
      // The shell holds what it reads: 200 MB against a limit of 32 MiB.
      {"memory",
       {"-toolMemory", "32"},
       "x=$(head -c 200000000 /dev/zero | tr '\\0' a); sleep 60",
       "tool stopped: memory limit"},
      // A child of the tool goes with it, or the pipes would stay open until it ends.
      {"time", {"-toolTimeout", "1"}, "sleep 60", "tool stopped: time limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TempDir tools, work;
    CompressSession session(tools.path(), "", c.options);
    const std::string path = work.file("a.jpg");
    saveJpeg(photo(64, 48), path);
    const std::string original = readBytes(path);
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", c.script + "\n" + smallerJpegScript()});
    const auto before = std::chrono::steady_clock::now();
    session.compress(session.include(path));

    EXPECT_EQ(session.outcome(path), "!!! " + c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));  // not the tool's 60 s
    EXPECT_EQ(readBytes(path), original);
    EXPECT_EQ(listFolder(work.path()), std::set<std::string>{"a.jpg"});  // no scratch file

    // The server goes on with the next tool.
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
    const std::string next = work.file("next.jpg");
    saveJpeg(photo(64, 48), next);
    session.compress(session.include(next));
    EXPECT_TRUE(session.succeeded(next)) << session.outcome(next);
  }
}

}  // namespace
}  // namespace kivo::testing
