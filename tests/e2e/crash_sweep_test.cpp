// After a crash, the next start stops the tools the dead server left at work on its scratch files,
// with whatever they started, before it deletes those files; nothing else, even what names them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Gone, or ended and waiting to be reaped.
bool ended(pid_t pid) {
  const std::string text = readProcessFile(pid, "stat");
  const size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.compare(paren + 1, 3, " Z ") == 0);
}

TEST(CrashSweep, OnlyTheDeadServersToolsAndWhatTheyStartedAreStopped) {
  TempDir tools, work;
  // A WebP converter that makes its output, starts a helper, and is still at work when the server
  // dies. It tells its own ID, the helper's and its output's name, in one rename.
  const std::string started = work.file("started");
  installFakeTool(tools.path(), "cwebp",
                  {0, "", "",
                   "printf '' > \"$2\"\nsleep 600 &\necho $$ $! \"$2\" > " + shellQuote(started + ".part") +
                       "\nmv " + shellQuote(started + ".part") + " " + shellQuote(started) + "\n" +
                       waitForFileScript(work.file("unused"), work.file("never"))});
  const std::string path = work.file("album/a.jpg");
  fs::create_directories(work.file("album"));
  writeSomeJpeg(path);
  pid_t tool = 0, helper = 0;
  std::string scratch;
  std::unique_ptr<ChildProcess> follower;
  {
    CompressSession session(tools.path(), work.file("cache"));
    session.compress(session.include(path), R"({"format":"webp_lossy"})");
    ASSERT_TRUE(eventually([&] { return fileExists(started); }));
    std::istringstream told(readBytes(started));
    told >> tool >> helper >> scratch;
    ASSERT_FALSE(scratch.empty());
    // Somebody follows the scratch file, as a user may.
    follower = std::make_unique<ChildProcess>(std::vector<std::string>{"tail", "-f", scratch});
    ASSERT_TRUE(eventually(
        [&] { return readProcessFile(follower->pid(), "cmdline").find(scratch) != std::string::npos; }));
  }  // SIGKILL

  CompressSession session(tools.path(), work.file("cache"));  // serves once the sweep is done
  EXPECT_TRUE(eventually([&] { return ended(tool) && ended(helper); }, std::chrono::seconds(5)));
  EXPECT_FALSE(ended(follower->pid()));
  EXPECT_EQ(listFolder(work.file("album")), std::set<std::string>{"a.jpg"});
}

}  // namespace
}  // namespace kivo::testing
