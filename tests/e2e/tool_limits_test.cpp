// A tool that grows without bound or never ends is stopped at its limit: the compression fails
// with the reason, the user's file stays as it was, and the server goes on.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/sample_images.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(ToolLimits, AToolOverItsLimitIsStoppedAndTheImageKept) {
  struct Case {
    std::string limit, script, reason;
  };
  const std::vector<Case> cases{
      // The shell holds what it reads: 200 MB against a limit of 32 MiB.
      {"memory", "x=$(head -c 200000000 /dev/zero | tr '\\0' a); sleep 60", "tool stopped: memory limit"},
      // A child of the tool goes with it, or the pipes would stay open until it ends.
      {"time", "sleep 60", "tool stopped: time limit"},
  };
  TempDir tools, work;
  CompressSession session(tools.path(), "", {"-toolMemory", "32", "-toolTimeout", "2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string path = work.file(c.limit + ".jpg");
    saveJpeg(photo(64, 48), path);
    const std::string original = readBytes(path);
    installFakeTool(tools.path(), "cjpeg-mod", {0, "x", "", c.script});
    const auto before = std::chrono::steady_clock::now();
    session.compress(session.include(path));

    EXPECT_EQ(session.outcome(path), "!!! " + c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));  // not the tool's 60 s
    EXPECT_EQ(readBytes(path), original);
    for (const std::string& name : listFolder(work.path())) EXPECT_TRUE(name.ends_with(".jpg")) << name;  // no scratch file
  }
  // The server goes on with the next tool.
  installFakeTool(tools.path(), "cjpeg-mod", {0, "x", "", ""});
  const std::string next = work.file("next.jpg");
  saveJpeg(photo(64, 48), next);
  session.compress(session.include(next));
  EXPECT_EQ(session.outcome(next), ">>> 1");
}

}  // namespace
}  // namespace kivo::testing
