// Undo that outlasts the server: compressions in place are journaled, so that after a stop, a
// crash or a reboot an include registers their results as compressed and a restore gives the
// originals back; files edited since keep their old backups; a crash leaves no scratch file; a
// broken journal is moved aside. And "keepDates" gives a result its original's dates.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "app/task/cache_names.hpp"
#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

class LastingUndo : public ::testing::Test {
 protected:
  void SetUp() override {
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
    installFakeTool(tools.path(), "cwebp", {0, "", "", smallWebpScript()});
  }

  std::string jpeg(const std::string& relative, mode_t mode = 0644, int phase = 0) {
    std::string path = work.file(relative);
    fs::create_directories(fs::path(path).parent_path());
    saveJpeg(photo(64, 48, 3, phase), path, 95);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::unique_ptr<CompressSession> start() {
    return std::make_unique<CompressSession>(tools.path(), work.file("cache"));
  }

  // Compresses the image in place and ends the server with the signal once the job has ended.
  void compressThenEnd(const std::string& path, int sig, const std::string& option = "{}") {
    auto session = start();
    session->compress(session->include(path), option);
    ASSERT_TRUE(session->succeeded(path)) << session->outcome(path);
    session->server().signal(sig);
    ASSERT_TRUE(session->server().waitExit().has_value());
  }

  std::string backupOf(const std::string& path) const {
    return work.file("cache/backup/") + task::cacheName(path);
  }

  TempDir tools, work;
};

TEST_F(LastingUndo, ACompressionMadeBeforeAStopOrACrashIsRestoredAfterTheStart) {
  struct Case {
    std::string name;
    int signal;
    std::string option, result;  // result: where the compressed file is, after the image's path
  };
  const std::vector<Case> cases{
      {"stopped", SIGTERM, "{}", ""},
      {"killed", SIGKILL, "{}", ""},
      {"converted to WebP", SIGKILL, R"({"format":"webp_lossy"})", ".webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = jpeg(c.name + "/a.jpg", 0640);
    const std::string original = readBytes(path);
    compressThenEnd(path, c.signal, c.option);
    ASSERT_TRUE(decodeFully(path + c.result).ok);
    const int64_t result = static_cast<int64_t>(fs::file_size(path + c.result));

    auto session = start();
    const std::string id = session->include(work.file(c.name)).at(0);
    EXPECT_EQ(session->compressedSize(id), result);
    EXPECT_EQ(session->summary(id)->at("originalSize").to_number<int64_t>(),
              static_cast<int64_t>(original.size()));
    session->restore({id});
    EXPECT_EQ(readBytes(path), original);
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(listFolder(work.file(c.name)), std::set<std::string>{"a.jpg"});
    EXPECT_FALSE(session->compressedSize(id).has_value());
    EXPECT_FALSE(fs::exists(backupOf(path)));
  }
  // Restored once, the images are plain for every later start.
  auto session = start();
  for (const std::string& id : session->include(work.path()))
    EXPECT_FALSE(session->compressedSize(id).has_value());
}

TEST_F(LastingUndo, AFileEditedSinceIsRegisteredPlainAndItsOldBackupSurvivesANewCompression) {
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  compressThenEnd(path, SIGTERM);
  writeBytes(path, readBytes(jpeg("other/b.jpg", 0644, 7)));  // the user saves another picture over it
  const std::string edited = readBytes(path);

  auto session = start();
  const std::string id = session->include(path).at(0);
  EXPECT_FALSE(session->compressedSize(id).has_value());
  ASSERT_EQ(readBytes(backupOf(path)), original);

  session->compress({id});
  ASSERT_TRUE(session->succeeded(path)) << session->outcome(path);
  EXPECT_EQ(readBytes(backupOf(path)), edited);  // the usual name holds the current backup
  std::vector<std::string> older;
  for (const std::string& name : listFolder(work.file("cache/backup")))
    if (readBytes(work.file("cache/backup/" + name)) == original) older.push_back(name);
  EXPECT_EQ(older.size(), 1u);

  session->restore({id});
  EXPECT_EQ(readBytes(path), edited);
  EXPECT_EQ(readBytes(work.file("cache/backup/" + older.at(0))), original);
}

TEST_F(LastingUndo, ACrashLeavesNoScratchFileAndNoHalfDoneCompression) {
  // A WebP converter that names its output and is still at work when the server dies.
  const std::string started = work.file("started"), go = work.file("go");
  installFakeTool(tools.path(), "cwebp",
                  {0, "", "",
                   "echo $$ > " + shellQuote(started) + "\n" + waitForFileScript(work.file("unused"), go) +
                       "\nprintf webp > \"$2\""});
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  {
    auto session = start();
    session->compress(session->include(path), R"({"format":"webp_lossy"})");
    ASSERT_TRUE(eventually([&] { return fileExists(started) && !readBytes(started).empty(); }));
    EXPECT_EQ(listFolder(work.file("album")).size(), 2u);  // the image and the converter's scratch file
  }                                                        // SIGKILL
  const pid_t tool = std::stoi(readBytes(started));

  auto session = start();
  EXPECT_TRUE(eventually([&] { return readProcessFile(tool, "cmdline").empty(); }));
  writeBytes(go, "");
  EXPECT_EQ(listFolder(work.file("album")), std::set<std::string>{"a.jpg"});
  EXPECT_EQ(readBytes(path), original);
  EXPECT_TRUE(listFolder(work.file("cache/backup")).empty());
  const std::string id = session->include(path).at(0);
  EXPECT_FALSE(session->compressedSize(id).has_value());
}

TEST_F(LastingUndo, AJournalLostWhileAToolRunsLeavesNoScratchFileAfterTheNextStart) {
  struct Case {
    std::string name;
    std::string option;  // where the result goes: in place, or into the folder "out"
    // After the kill, somebody puts a folder of their own (open to others) at the scratch folder's
    // name: it is no scratch of the server's, and stays with what it holds.
    bool swapped;
  };
  const std::vector<Case> cases{
      {"in place", R"({"format":"webp_lossy"})", false},
      {"into an output folder", R"({"format":"webp_lossy","outputDir":"OUT"})", false},
      {"a folder of another's at the name", R"({"format":"webp_lossy"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string album = work.file(c.name), out = work.file(c.name + "-out");
    fs::create_directories(out);
    // A converter that tells its ID and its output's name, and is still at work when the server dies.
    const std::string started = work.file(c.name + "-started");
    installFakeTool(tools.path(), "cwebp",
                    {0, "", "",
                     "printf '' > \"$2\"\necho $$ \"$2\" > " + shellQuote(started + ".part") + "\nmv " +
                         shellQuote(started + ".part") + " " + shellQuote(started) + "\n" +
                         waitForFileScript(work.file("unused"), work.file("never"))});
    const std::string path = jpeg(c.name + "/a.jpg");
    const std::string original = readBytes(path);
    std::string option = c.option;
    if (const size_t at = option.find("OUT"); at != std::string::npos) option.replace(at, 3, out);
    pid_t tool = 0;
    std::string scratch;
    {
      auto session = start();
      session->compress(session->include(path), option);
      ASSERT_TRUE(eventually([&] { return fileExists(started); }));
      std::istringstream told(readBytes(started));
      told >> tool;
      told.ignore(1);
      std::getline(told, scratch);
      ASSERT_FALSE(scratch.empty());
      for (const char* file : {"journal.db", "journal.db-wal", "journal.db-shm"})
        fs::remove(work.file(std::string("cache/") + file));
    }                                                            // SIGKILL
    const std::string folder = fs::path(scratch).parent_path();  // the tool's private folder
    if (c.swapped) {
      fs::rename(folder, work.file(c.name + "-moved"));
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      writeBytes(folder + "/mine", "theirs");
    }

    auto session = start();
    EXPECT_TRUE(eventually([&] {
      const std::string cmdline = "/proc/" + std::to_string(tool) + "/cmdline";
      return !fileExists(cmdline) || readBytes(cmdline).empty();
    }));
    std::set<std::string> left{"a.jpg"};
    if (c.swapped) left.insert(fs::path(folder).filename());
    EXPECT_EQ(listFolder(album), left);
    EXPECT_TRUE(listFolder(out).empty());
    if (c.swapped) { EXPECT_EQ(readBytes(folder + "/mine"), "theirs"); }
    EXPECT_EQ(readBytes(path), original);
    EXPECT_TRUE(listFolder(work.file("cache/scratch")).empty());
    const std::string id = session->include(path).at(0);
    EXPECT_FALSE(session->compressedSize(id).has_value());
  }
}

// A journal whose layout is version `version` of a newer server.
void writeNewerJournal(const std::string& file, int version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sqlText = "CREATE TABLE later(x); PRAGMA user_version=" + std::to_string(version) + ";";
  EXPECT_EQ(sqlite3_exec(db, sqlText.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(LastingUndo, AJournalThatCannotBeUsedIsKeptAndReportedOnOneLine) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> make;
    std::string line;  // what the start logs about it
    bool movedAside;   // else left as it was, and undo lasts only while the server runs
  };
  const std::vector<Case> cases{
      {"not a database", [](const std::string& file) { writeBytes(file, std::string(4096, 'j'), 0600); },
       " cannot be used (file is not a database); moved aside to ", true},
      {"newer", [](const std::string& file) { writeNewerJournal(file, 99); },
       " is newer (layout 99, this server knows up to 2); it is left as it is", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = work.file(c.name + "/cache"), journal = cache + "/journal.db";
    fs::create_directories(cache);
    c.make(journal);
    const std::string before = readBytes(journal);
    const std::string path = jpeg(c.name + "/album/a.jpg");
    const std::string original = readBytes(path), result = smallerJpegOf(path);
    {
      CompressSession session(tools.path(), cache);
      EXPECT_TRUE(session.server().waitOut("[task] backup journal " + journal + c.line));
      session.compress(session.include(path));
      ASSERT_TRUE(session.succeeded(path)) << session.outcome(path);
    }
    std::vector<std::string> aside;
    for (const std::string& name : listFolder(cache))
      if (name.rfind("journal.db.broken-", 0) == 0 && name.find("-wal") == std::string::npos)
        aside.push_back(name);
    ASSERT_EQ(aside.size(), c.movedAside ? 1u : 0u);
    if (c.movedAside) {
      EXPECT_EQ(readBytes(cache + "/" + aside[0]), before);
      EXPECT_EQ(modeOf(journal), 0600u);  // the new one
    } else {
      EXPECT_EQ(readBytes(journal), before);
    }

    CompressSession session(tools.path(), cache);
    const std::string id = session.include(path).at(0);
    EXPECT_EQ(session.compressedSize(id).has_value(), c.movedAside);
    session.restore({id});
    EXPECT_EQ(readBytes(path), c.movedAside ? original : result);
  }
}

TEST_F(LastingUndo, KeepDatesGivesTheResultTheOriginalsTimes) {
  fs::create_directories(work.file("out"));
  struct Case {
    std::string name, option, result;  // result: the file that holds the result
    bool keep;
  };
  const std::vector<Case> cases{
      {"in place", R"({"keepDates":true})", "in place/a.jpg", true},
      {"output folder", R"({"keepDates":true,"outputDir":")" + work.file("out") + "\"}", "out/a.jpg", true},
      {"without the key", "{}", "without the key/a.jpg", false},
  };
  auto session = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = jpeg(c.name + "/a.jpg");
    const timespec dates[2] = {{1000000000, 123456789}, {1100000000, 987654321}};  // 2001 and 2004
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), dates, 0), 0);
    session->compress(session->include(path), c.option);
    ASSERT_TRUE(session->succeeded(path)) << session->outcome(path);
    const struct stat st = statOf(work.file(c.result));
    EXPECT_EQ(st.st_mtim.tv_sec == dates[1].tv_sec && st.st_mtim.tv_nsec == dates[1].tv_nsec, c.keep);
    EXPECT_EQ(st.st_atim.tv_sec == dates[0].tv_sec && st.st_atim.tv_nsec == dates[0].tv_nsec, c.keep);
  }
  // A result with its original's dates is still told apart from its original after a restart.
  session.reset();
  session = start();
  const std::string id = session->include(work.file("in place/a.jpg")).at(0);
  EXPECT_EQ(session->compressedSize(id), static_cast<int64_t>(fs::file_size(work.file("in place/a.jpg"))));
}

}  // namespace
}  // namespace kivo::testing
