// A file with several hard links is written in place, so that all its names see the result. A
// crash in the middle of that write leaves it half-written; the next start finishes the job from
// what the journal recorded, and never takes that file for the user's own edit.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// The journal and the file as a SIGKILL leaves them halfway through the write of the result (or,
// for a restore, of the original) into a hard-linked file: the record unsettled, the result known
// by size and content only, and the file's first bytes new while the rest are old.
TEST(LinkedWriteRecovery, AFileCutShortWhileWrittenInPlaceGetsItsOriginalBack) {
  TempDir tools, work;
  installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
  const std::string path = work.file("album/a.jpg"), other = work.file("elsewhere/a.jpg");
  fs::create_directories(work.file("album"));
  fs::create_directories(work.file("elsewhere"));
  writeSomeJpeg(path);
  fs::create_hard_link(path, other);
  const std::string original = readBytes(path), cache = work.file("cache");
  std::string result;
  {
    CompressSession session(tools.path(), cache);
    session.compress(session.include(path));
    ASSERT_TRUE(session.succeeded(path));
    result = readBytes(other);
    ASSERT_NE(result, original);
  }  // SIGKILL
  for (const bool restoring : {false, true}) {
    SCOPED_TRACE(restoring ? "restore" : "compression");
    const std::string& written = restoring ? original : result;
    const std::string& before = restoring ? result : original;
    std::string half =
        written.substr(0, written.size() / 2) + before.substr(std::min(before.size(), written.size() / 2));
    {
      std::FILE* file = std::fopen(path.c_str(), "r+b");  // in place: both names see it
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(std::fwrite(half.data(), 1, half.size(), file), half.size());
      std::fclose(file);
      fs::resize_file(path, half.size());
    }
    runSql(cache + "/journal.db", "UPDATE backups SET settled = 0, result_mtime_ns = -1");

    CompressSession session(tools.path(), cache);
    EXPECT_TRUE(session.server().waitOut("[task] backup journal: " + path +
                                         " was cut short while the server wrote it; its original is back"));
    EXPECT_EQ(readBytes(path), original);
    EXPECT_EQ(statOf(path).st_ino, statOf(other).st_ino);
    EXPECT_TRUE(listFolder(cache + "/backup").empty());
    const std::string id = session.include(path).at(0);
    EXPECT_FALSE(session.compressedSize(id).has_value());
    // Plain again, it compresses as before: the state for the restore's round.
    session.compress({id});
    ASSERT_TRUE(session.succeeded(path));
    EXPECT_EQ(readBytes(other), result);
  }
}

}  // namespace
}  // namespace kivo::testing
