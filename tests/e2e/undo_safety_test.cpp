// Undo that nothing can quietly break: a backup comes back only when its bytes are proven to be the
// original's; one cache folder serves one server; a journal that lost its records says so, is
// moved aside, and its backups are found again; a copy of a result is still the result; results
// in output folders outlast a restart; a restore of a WebP conversion cut short is finished; and
// originals moved aside are shown and deleted only as -keepDays says.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app/task/cache_names.hpp"
#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kWebp = R"({"format":"webp_lossy"})";

class UndoSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
    installFakeTool(tools.path(), "cwebp", {0, "", "", smallWebpScript()});
  }

  std::string jpeg(const std::string& relative, int phase = 0) {
    std::string path = work.file(relative);
    fs::create_directories(fs::path(path).parent_path());
    saveJpeg(photo(64, 48, 3, phase), path, 95);
    return path;
  }

  // A server on the cache folder of the case (the test's own by default).
  std::unique_ptr<CompressSession> start(const std::string& cache, std::vector<std::string> args = {}) {
    return std::make_unique<CompressSession>(tools.path(), cache, std::move(args));
  }

  // Compresses the images with the option, then kills the server.
  void compressThenKill(const std::string& cache, const std::vector<std::string>& paths,
                        const std::string& option = "{}") {
    auto session = start(cache);
    std::vector<std::string> ids;
    for (const std::string& path : paths) ids.push_back(session->include(path).at(0));
    session->compress(ids, option);
    for (const std::string& path : paths) ASSERT_TRUE(session->succeeded(path)) << session->outcome(path);
    session->server().signal(SIGKILL);
    ASSERT_TRUE(session->server().waitExit().has_value());
  }

  static std::string backupOf(const std::string& cache, const std::string& path) {
    return cache + "/backup/" + task::cacheName(path);
  }

  TempDir tools, work;
};

TEST_F(UndoSafety, ABackupThatIsNotTheOriginalIsRefusedAndTheImageAndBackupStay) {
  const std::string elsewhere = work.file("elsewhere.jpg");
  struct Case {
    std::string name;
    std::function<void(const std::string& backup, const std::string& original)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"cut to half",
       [](const std::string& backup, const std::string& original) {
         writeBytes(backup, original.substr(0, original.size() / 2), 0600);
       },
       " bytes, the original "},
      {"other bytes of the same size",
       [](const std::string& backup, std::string original) {
         original[original.size() / 2] ^= 0x55;
         writeBytes(backup, original, 0600);
       },
       " is not the original: its SHA-256 differs from the one recorded"},
      // Even one that leads to the very bytes of the original: a link is never followed.
      {"a symbolic link",
       [&elsewhere](const std::string& backup, const std::string& original) {
         writeBytes(elsewhere, original);
         fs::remove(backup);
         fs::create_symlink(elsewhere, backup);
       },
       " is a symbolic link"},
  };
  const std::string cache = work.file("cache");
  auto session = start(cache);
  WsClient extended(session->port(), "http://localhost", "kivo.v2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = jpeg(c.name + "/a.jpg");
    const std::string original = readBytes(path);
    const std::string id = session->include(path).at(0);
    session->compress({id});
    ASSERT_TRUE(session->succeeded(path)) << session->outcome(path);
    const std::string result = readBytes(path), backup = backupOf(cache, path);
    c.spoil(backup, original);
    const struct stat spoiled = statOf(backup);

    session->restore({id});
    const std::string line = "[task] restore !!! " + path + " backup " + backup;
    ASSERT_TRUE(session->server().waitOut(line));
    const std::string out = session->server().out();
    const std::string said = out.substr(out.find(line), out.find('\n', out.find(line)) - out.find(line));
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_NE(said.find("; the image and its backup are kept"), std::string::npos) << said;
    // A client of the extended channel is told the same, for this image.
    std::optional<json::object> refused;
    while (!refused) {
      std::optional<WsMessage> message = extended.read();
      ASSERT_TRUE(message) << "no RESTORE_REFUSED";
      json::object event = json::parse(message->text).as_object();
      if (event.at("kind") == "RESTORE_REFUSED") refused = event.at("payload").as_object();
    }
    EXPECT_EQ(refused->at("id").as_string(), id);
    EXPECT_EQ(refused->at("code"), "failed");
    EXPECT_NE(std::string(refused->at("reason").as_string()).find(c.reason), std::string::npos);
    EXPECT_EQ(readBytes(path), result);
    EXPECT_EQ(statOf(backup).st_ino, spoiled.st_ino);
    EXPECT_TRUE(session->compressedSize(id).has_value());
  }
}

TEST_F(UndoSafety, ASecondServerOnACacheFolderInUseRefusesToStartAndTheFirstKeepsItsUndo) {
  const std::string cache = work.file("cache"), path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  auto first = start(cache);
  const std::string id = first->include(path).at(0);
  first->compress({id});
  ASSERT_TRUE(first->succeeded(path)) << first->outcome(path);
  // A second image's tool runs while the other servers try to start: none may touch it.
  const std::string running = jpeg("album/b.jpg", 1), runningOriginal = readBytes(running);
  const std::string started = work.file("started"), go = work.file("go");
  installFakeTool(tools.path(), "cjpeg-mod",
                  {0, "", "", waitForFileScript(started, go) + "\n" + smallerJpegScript()});
  const std::string runningId = first->include(running).at(0);
  first->compress({runningId});
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  struct Case {
    std::string name;
    std::function<void()> before;
  };
  const std::vector<Case> cases{
      {"the cache as it is", [] {}},
      // No file of the cache holds the lock: deleting them all gives no other server a way in.
      {"every file of the cache deleted",
       [&cache] {
         for (const fs::directory_entry& entry : fs::directory_iterator(cache))
           if (entry.is_regular_file()) fs::remove(entry.path());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    KivoServer second({"-port", "0", "-cacheDir", cache, "-binDir", tools.path()}, {}, false);
    EXPECT_EQ(second.waitExit(), 2);
    EXPECT_TRUE(second.waitErr("the cache folder " + cache + " is in use by another kivo server"))
        << second.err();
  }
  writeBytes(go, "");
  ASSERT_TRUE(first->succeeded(running)) << first->outcome(running);
  first->restore({id, runningId});
  EXPECT_EQ(readBytes(path), original);
  EXPECT_EQ(readBytes(running), runningOriginal);
  EXPECT_FALSE(fs::exists(backupOf(cache, path)));
}

TEST_F(UndoSafety, AJournalThatLostItsRecordsIsMovedAsideLoudlyAndItsBackupsAreFoundAgain) {
  struct Case {
    std::string name;
    std::function<void(const std::string& journal)> damage;
    std::string line;  // what the next start logs about the journal
    bool movedAside;
    bool foundAgain;  // records lost: their backups are taken up again from their side records
  };
  const std::string target = work.file("target");
  writeBytes(target, "not the journal's");
  const std::vector<Case> cases{
      {"cut to zero bytes", [](const std::string& journal) { fs::resize_file(journal, 0); },
       " cannot be used (it was cut to zero bytes); moved aside to ", true, true},
      {"its log's header damaged",
       [](const std::string& journal) {
         std::string wal = readBytes(journal + "-wal");
         ASSERT_GE(wal.size(), 32u);
         wal[16] = static_cast<char>(wal[16] ^ 0x5a);  // a salt, which the header's checksum covers
         writeBytes(journal + "-wal", wal, 0600);
       },
       " cannot be used (its write-ahead log's header is damaged); moved aside to ", true, true},
      {"a link at its shared-memory file",
       [&target](const std::string& journal) {
         fs::remove(journal + "-shm");
         fs::create_symlink(target, journal + "-shm");
       },
       "-shm was a symbolic link; it is removed (never followed) and the journal kept", false, false},
      // The link took the place of the log, and the records in it are gone with it.
      {"a link at its log",
       [&target](const std::string& journal) {
         fs::remove(journal + "-wal");
         fs::create_symlink(target, journal + "-wal");
       },
       "-wal was a symbolic link; it is removed (never followed) and the journal kept", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = work.file(c.name + "/cache"), journal = cache + "/journal.db";
    const std::string album = work.file(c.name + "/album");
    const std::vector<std::string> paths{jpeg(c.name + "/album/a.jpg"), jpeg(c.name + "/album/b.jpg", 3)};
    const std::string a = readBytes(paths[0]), b = readBytes(paths[1]);
    compressThenKill(cache, paths);
    ASSERT_GT(fs::file_size(journal + "-wal"), 32u);  // the records are in the log, as a kill leaves it
    c.damage(journal);

    auto session = start(cache);
    EXPECT_TRUE(session->server().waitOut(c.line)) << session->server().out();
    EXPECT_EQ(session->server().out().find("2 backups on no record found again from their side records") !=
                  std::string::npos,
              c.foundAgain);
    size_t aside = 0;
    for (const std::string& name : listFolder(cache))
      aside += name.starts_with("journal.db.broken-") && !name.ends_with("-wal") && !name.ends_with("-shm");
    EXPECT_EQ(aside, c.movedAside ? 1u : 0u);
    EXPECT_EQ(readBytes(target), "not the journal's");
    const std::vector<std::string> ids = session->include(album);
    ASSERT_EQ(ids.size(), 2u);
    for (const std::string& id : ids) EXPECT_TRUE(session->compressedSize(id).has_value()) << id;
    session->restore(ids);
    EXPECT_EQ(readBytes(paths[0]), a);
    EXPECT_EQ(readBytes(paths[1]), b);
  }
}

TEST_F(UndoSafety, AResultCopiedUnderANewDateIsStillTheResult) {
  const std::string cache = work.file("cache"), path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  compressThenKill(cache, {path});
  const std::string result = readBytes(path);
  fs::copy_file(path, work.file("copy.jpg"));
  fs::remove(path);
  fs::copy_file(work.file("copy.jpg"), path);  // as cp does: the same bytes, a new file and date
  const timespec dates[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), dates, 0), 0);

  auto session = start(cache);
  const std::string id = session->include(path).at(0);
  EXPECT_EQ(session->compressedSize(id), static_cast<int64_t>(result.size()));
  session->restore({id});
  EXPECT_EQ(readBytes(path), original);
}

TEST_F(UndoSafety, AResultInAnOutputFolderOutlastsARestart) {
  const std::string cache = work.file("cache"), out = work.file("out");
  fs::create_directories(out);
  const std::string option = outputDirOption(out);
  const std::string kept = jpeg("album/kept.jpg"), changed = jpeg("album/changed.jpg", 2),
                    edited = jpeg("album/edited.jpg", 4);
  const std::string keptOriginal = readBytes(kept);
  compressThenKill(cache, {kept, changed, edited}, option);
  writeBytes(out + "/changed.jpg", "the user's own file");
  writeBytes(edited, readBytes(jpeg("other/b.jpg", 7)));  // a new version of the image

  auto session = start(cache);
  const std::vector<std::string> ids = session->include(work.file("album"));
  ASSERT_EQ(ids.size(), 3u);  // in path order: changed, edited, kept
  // Still the file written: compressed, and a restore deletes it and leaves the image alone.
  EXPECT_EQ(session->compressedSize(ids[2]), static_cast<int64_t>(fs::file_size(out + "/kept.jpg")));
  session->restore({ids[2]});
  EXPECT_FALSE(fs::exists(out + "/kept.jpg"));
  EXPECT_EQ(readBytes(kept), keptOriginal);
  // Changed by its user: theirs, never ours to replace.
  EXPECT_FALSE(session->compressedSize(ids[0]).has_value());
  session->compress({ids[0]}, option);
  EXPECT_EQ(session->outcome(changed), "!!! output " + out + "/changed.jpg already exists");
  EXPECT_EQ(readBytes(out + "/changed.jpg"), "the user's own file");
  // Its image edited since: the old result is ours, and a new compression replaces it.
  EXPECT_FALSE(session->compressedSize(ids[1]).has_value());
  session->compress({ids[1]}, option);
  ASSERT_TRUE(session->succeeded(edited)) << session->outcome(edited);
  EXPECT_EQ(readBytes(out + "/edited.jpg"), smallerJpegOf(edited));
}

TEST_F(UndoSafety, ARestoreOfAConversionCutShortIsFinishedAtTheNextStart) {
  struct Case {
    std::string name;
    bool backupLeft;  // the kill came before the backup was deleted (else after: an older order)
  };
  for (const Case& c :
       std::vector<Case>{{"before its backup went", true}, {"after its backup went", false}}) {
    SCOPED_TRACE(c.name);
    const std::string cache = work.file(c.name + "/cache"), path = jpeg(c.name + "/album/a.jpg");
    const std::string original = readBytes(path);
    compressThenKill(cache, {path}, kWebp);
    ASSERT_TRUE(fileExists(path + ".webp"));
    // As a kill leaves the restore once the original is back: its record unsettled, the WebP there.
    writeBytes(path, original);
    runSql(cache + "/journal.db", "UPDATE backups SET settled = 0");
    if (!c.backupLeft) fs::remove(backupOf(cache, path));

    auto session = start(cache);
    EXPECT_EQ(listFolder(work.file(c.name + "/album")), std::set<std::string>{"a.jpg"});
    EXPECT_EQ(readBytes(path), original);
    EXPECT_FALSE(fs::exists(backupOf(cache, path)));
    const std::string id = session->include(path).at(0);
    EXPECT_FALSE(session->compressedSize(id).has_value());
    session->compress({id}, kWebp);
    EXPECT_TRUE(session->succeeded(path)) << session->outcome(path);
  }
}

TEST_F(UndoSafety, OriginalsMovedAsideAreListedAndDeletedOnlyAsKeepDaysSays) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int64_t keepDays;
  };
  const std::vector<Case> cases{
      {"by default", {}, 30},
      {"kept for ever", {"-keepDays", "0"}, 0},
      {"kept for 60 days", {"-keepDays", "60"}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = work.file(c.name + "/cache"), path = jpeg(c.name + "/a.jpg");
    const std::string original = readBytes(path);
    compressThenKill(cache, {path});
    writeBytes(path, readBytes(jpeg(c.name + "/other/b.jpg", 7)));  // the user saves another version
    const std::string edited = readBytes(path);
    std::string aside;
    {
      auto session = start(cache, c.args);
      session->compress(session->include(path));
      ASSERT_TRUE(session->succeeded(path)) << session->outcome(path);
      const HttpAnswer answer = get(session->port(), "/cache");
      ASSERT_EQ(answer.status, 200);
      const json::object cached = json::parse(answer.body).as_object();
      EXPECT_EQ(cached.at("keepDays").to_number<int64_t>(), c.keepDays);
      EXPECT_EQ(cached.at("undo").at("count").to_number<int64_t>(), 1);
      EXPECT_EQ(cached.at("movedAside").at("count").to_number<int64_t>(), 1);
      EXPECT_GT(cached.at("bytes").to_number<int64_t>(),
                static_cast<int64_t>(original.size() + edited.size()));
      for (const json::value& entry : cached.at("originals").as_array()) {
        const json::object& kept = entry.as_object();
        EXPECT_EQ(kept.at("path").as_string(), path);
        if (kept.at("kind").as_string() != "movedAside") continue;
        aside = cache + "/backup/" + std::string(kept.at("file").as_string());
        EXPECT_EQ(kept.at("bytes").to_number<int64_t>(), static_cast<int64_t>(original.size()));
        const int64_t movedAt = kept.at("movedAsideAt").to_number<int64_t>();
        EXPECT_EQ(kept.contains("deleteAfter") ? kept.at("deleteAfter").to_number<int64_t>() : 0,
                  c.keepDays != 0 ? movedAt + c.keepDays * 86400 : 0);
      }
    }
    ASSERT_EQ(readBytes(aside), original);
    runSql(cache + "/journal.db",
           "UPDATE backups SET aside_at = aside_at - 31 * 86400 WHERE aside_at IS NOT NULL");

    auto session = start(cache, c.args);
    const bool deleted = c.keepDays == 30;
    const std::string line = "[task] cache: the original of " + path + " moved aside 31 days ago is deleted";
    EXPECT_EQ(session->server().out().find(line) != std::string::npos, deleted) << session->server().out();
    EXPECT_EQ(fs::exists(aside), !deleted);
    // The backup of the compression in effect is the rule's to keep until a restore.
    session->restore(session->include(path));
    EXPECT_EQ(readBytes(path), edited);
  }
}

}  // namespace
}  // namespace kivo::testing
