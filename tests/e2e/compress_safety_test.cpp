// The user's files come first: no replacing compression without a backup in a private cache, a
// replaced file keeps what it was besides its bytes, and nothing half-made ever takes its place.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/task/cache_names.hpp"
#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

std::string xattr(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

// Each test makes its own session, since the cache folder differs from test to test. Such a
// session is a local variable and so ends before the fixture's folders are deleted.
class CompressSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
    // Every image here is the same picture, so every result is the same.
    saveJpeg(photo(64, 48), tools.file("picture.jpg"), 95);
    // The reference picture lies in the tools folder, so it never appears in a listing of the work
    // folder. It has the same size and quality as what jpeg() writes, which lets one result serve
    // for every test.
    result = smallerJpegOf(tools.file("picture.jpg"));
    // For a result of 900 bytes this would be ">>> 900".
    done = ">>> " + std::to_string(result.size());
  }
  std::string jpeg(const std::string& relative) {
    std::string path = work.file(relative);
    fs::create_directories(fs::path(path).parent_path());
    saveJpeg(photo(64, 48), path, 95);
    return path;
  }

  TempDir tools, work;
  std::string result, done;  // the stand-in's result and the outcome line of a success
};

TEST_F(CompressSafety, ACacheFolderThatCannotBeTrustedStopsCompressionInPlace) {
  // A link inside the cache, where only the server makes folders, is somebody else's doing.
  fs::create_directories(work.file("elsewhere"));
  fs::create_directories(work.file("slipped"));
  // The cache folder itself is a real one here; only the "backup" entry inside it is a link.
  fs::create_directory_symlink(work.file("elsewhere"), work.file("slipped/backup"));
  // A path below a plain file makes mkdir fail for root too, whom permission bits would not stop.
  // The chown calls in other tests here need such privileges.
  writeBytes(work.file("plain-file"), "");
  struct Case {
    std::string cacheDir, failure;
  };
  const std::vector<Case> cases{
      {work.file("slipped"), "cache folder " + work.file("slipped/backup") + " is a symbolic link"},
      {work.file("plain-file/cache"), "mkdir " + work.file("plain-file/cache") + ": Not a directory"},
  };
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  // The session lives inside the loop body, so one server has ended before the next case starts
  // its own on the same image.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheDir);
    CompressSession session(tools.path(), c.cacheDir);
    const std::string id = session.include(path).at(0);
    session.compress({id});
    EXPECT_EQ(session.outcome(path), "!!! " + c.failure);
    EXPECT_EQ(readBytes(path), original);
    EXPECT_EQ(listFolder(work.file("album")), std::set<std::string>{"a.jpg"});
    // The backup comes first, so when it cannot be made the tool is not even started.
    EXPECT_TRUE(recordedCalls(tools.path(), "cjpeg-mod").empty());
  }
  // Nothing was written through the link, neither a backup nor a part of one.
  EXPECT_TRUE(listFolder(work.file("elsewhere")).empty());

  // A compression into another folder needs no backup and goes ahead.
  CompressSession session(tools.path(), work.file("slipped"));
  fs::create_directories(work.file("out"));
  // include() returns the ids, which go straight on to compress().
  session.compress(session.include(path), outputDirOption(work.file("out")));
  EXPECT_EQ(session.outcome(path), done);
  EXPECT_EQ(readBytes(work.file("out/a.jpg")), result);
}

// A cache folder is often reached through a link (~/.cache on another disk): taken as the folder
// it leads to at start, it serves. One that belongs to another user, reached through a link or
// not, ends the start with a clear message, before anything is made in it.
TEST_F(CompressSafety, ACacheFolderIsTakenAsTheFolderItIsAtStart) {
  fs::create_directories(work.file("other-disk"));
  fs::create_directory_symlink(work.file("other-disk"), work.file("linked"));
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  {
    CompressSession session(tools.path(), work.file("linked"));
    const std::string id = session.include(path).at(0);
    session.compress({id});
    EXPECT_EQ(session.outcome(path), done);
    // The backup is looked for under the real folder, not through the link, to show where it
    // actually went.
    EXPECT_EQ(readBytes(work.file("other-disk/backup/" + task::cacheName(path))), original);
    session.restore({id});
    EXPECT_EQ(readBytes(path), original);
  }
  EXPECT_TRUE(fs::is_symlink(work.file("linked")));

  fs::create_directories(work.file("foreign"));
  // Giving a file to another user needs privileges; without them the test stops here instead of
  // checking a folder that is its own.
  ASSERT_EQ(::chown(work.file("foreign").c_str(), 4242, 4242), 0);
  fs::create_directory_symlink(work.file("foreign"), work.file("linked-foreign"));
  for (const std::string& cacheDir : {work.file("foreign"), work.file("linked-foreign")}) {
    SCOPED_TRACE(cacheDir);
    // This start is meant to end by itself, so the server is run directly and its exit status and
    // error output are checked.
    KivoServer server({"-port", "0", "-cacheDir", cacheDir, "-binDir", tools.path()}, {}, false);
    EXPECT_EQ(server.waitExit(), 2);
    // The message names the folder as it was given, so the second case expects "linked-foreign"
    // and not the folder behind the link.
    EXPECT_TRUE(server.waitErr("cache folder " + cacheDir + " belongs to another user (uid 4242)"))
        << server.err();
  }
  EXPECT_TRUE(listFolder(work.file("foreign")).empty());
}

TEST_F(CompressSafety, TheBackupIsCompleteBeforeTheToolRunsAndNoScratchFileIsEverRegistered) {
  // Replaces the encoder from SetUp with one that reports its start through "started" and then
  // holds until "go" exists.
  installFakeTool(
      tools.path(), "cjpeg-mod",
      {0, "", "", waitForFileScript(work.file("started"), work.file("go")) + "\n" + smallerJpegScript()});
  CompressSession session(tools.path());
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  session.compress(session.include(path));
  // From here until "go" is written the encoder holds still, so the checks below see a steady
  // state in the middle of a compression.
  ASSERT_TRUE(eventually([&] { return fileExists(work.file("started")); }));

  // The exact set also rules out a scratch copy of the backup left beside it.
  EXPECT_EQ(listFolder(session.cacheDir() + "/backup"), std::set<std::string>{task::cacheName(path)});
  EXPECT_EQ(readBytes(session.backupOf(path)), original);
  std::set<std::string> during = listFolder(work.file("album"));
  ASSERT_EQ(during.size(), 2u);  // the image and the scratch file the result goes into
  EXPECT_EQ(readBytes(path), original);
  // The image is registered already and the scratch file must not be taken for a new one, so
  // including the folder again adds nothing.
  EXPECT_EQ(post(session.port(), "/include", R"({"paths":[")" + work.file("album") + "\"]}").body,
            R"({"files":[]})");

  writeBytes(work.file("go"), "");
  EXPECT_EQ(session.outcome(path), done);
  EXPECT_EQ(listFolder(work.file("album")), std::set<std::string>{"a.jpg"});
}

TEST_F(CompressSafety, AReplacedFileKeepsItsOwnerPermissionBitsAndExtendedAttributes) {
  CompressSession session(tools.path());
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  // Owner and group get different numbers, so mixing them up would show.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The length 6 covers "camera" without its terminating zero, which is why the value read back
  // compares equal.
  ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "camera", 6, 0), 0);
  const std::string id = session.include(path).at(0);

  // Reads the file's state afresh on each call, as it is used once after the compression and once
  // after the restore.
  auto expectAttributes = [&] {
    struct stat st = statOf(path);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(xattr(path, "user.origin"), "camera");
  };
  session.compress({id});
  ASSERT_EQ(session.outcome(path), done);
  EXPECT_EQ(readBytes(path), result);
  expectAttributes();
  session.restore({id});
  EXPECT_EQ(readBytes(path), original);
  expectAttributes();
}

TEST_F(CompressSafety, AHardLinkedFileKeepsItsLinksAndALinkStaysALink) {
  CompressSession session(tools.path());
  const std::string linked = jpeg("album/a.jpg");
  fs::create_directories(work.file("other"));
  // The second name lies outside "album", so including that folder registers the file once.
  fs::create_hard_link(linked, work.file("other/same.jpg"));
  const std::string target = jpeg("real/b.jpg");
  // A relative link is resolved from the folder it lies in, so from "album" this leads to
  // real/b.jpg.
  fs::create_symlink("../real/b.jpg", work.file("album/b.jpg"));
  const std::string original = readBytes(linked), targetOriginal = readBytes(target);
  std::vector<std::string> ids = session.include(work.file("album"));
  ASSERT_EQ(ids.size(), 2u);

  session.compress(ids);
  ASSERT_EQ(session.outcome(linked), done);
  ASSERT_EQ(session.outcome(work.file("album/b.jpg")), done);
  // The other name shows the new bytes only if they were written into the existing file. Renaming
  // a new file over a.jpg would leave same.jpg with the old content and split the pair, which the
  // inode check catches.
  EXPECT_EQ(readBytes(work.file("other/same.jpg")), result);
  EXPECT_EQ(statOf(linked).st_ino, statOf(work.file("other/same.jpg")).st_ino);
  EXPECT_TRUE(fs::is_symlink(work.file("album/b.jpg")));
  EXPECT_EQ(readBytes(target), result);

  session.restore(ids);
  EXPECT_EQ(readBytes(work.file("other/same.jpg")), original);
  // The restore has to write into the same file as well, or the links would part at this point.
  EXPECT_EQ(statOf(linked).st_ino, statOf(work.file("other/same.jpg")).st_ino);
  EXPECT_TRUE(fs::is_symlink(work.file("album/b.jpg")));
  EXPECT_EQ(readBytes(target), targetOriginal);
}

// A WebP conversion in place of a symbolic link converts the file it leads to: that file goes (its
// original is in the backup) and the link stays a link, which leads to the original again once it
// is restored, by the same server or by the next one.
TEST_F(CompressSafety, AConversionToWebpOfALinkKeepsTheLinkALink) {
  installFakeTool(tools.path(), "cwebp", {0, "", "", smallWebpScript()});
  for (const std::string& run : {std::string("same server"), std::string("after a restart")}) {
    SCOPED_TRACE(run);
    // Each run gets a folder of its own, so neither its files nor its cache can be mistaken for
    // those of the other run.
    const std::string folder = work.file(run), target = jpeg(run + "/real/b.jpg"),
                      link = folder + "/album/b.jpg";
    fs::create_directories(folder + "/album");
    fs::create_symlink("../real/b.jpg", link);
    const std::string original = readBytes(target);
    // The cache folder is named explicitly so that a second session can be started on the same
    // backups.
    auto session = std::make_unique<CompressSession>(tools.path(), folder + "/cache");
    std::string id = session->include(folder + "/album").at(0);
    session->compress({id}, R"({"format":"webp_lossy"})");
    ASSERT_TRUE(session->succeeded(link)) << session->outcome(link);
    // is_symlink looks at the link itself, so it holds although the target is gone and the link
    // leads nowhere for now.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(target));
    // The WebP lies beside the link and takes the link's name, album/b.jpg.webp, not that of the
    // target in "real".
    EXPECT_EQ(decodeFully(link + ".webp").loader, "webpload");
    if (run == "after a restart") {
      session.reset();  // killed: one server at a time uses a cache folder
      session = std::make_unique<CompressSession>(tools.path(), folder + "/cache");
      // The new server hands out ids of its own, so the old one is replaced before the restore.
      id = session->include(folder + "/album").at(0);
      // A size known right after including shows that the new server recognised the earlier
      // conversion without running it again.
      EXPECT_TRUE(session->compressedSize(id).has_value());
    }
    session->restore({id});
    EXPECT_EQ(readBytes(target), original);
    EXPECT_TRUE(fs::is_symlink(link));
    // The exact sets show that the WebP is gone and that no scratch file stayed in either folder.
    EXPECT_EQ(listFolder(folder + "/album"), std::set<std::string>{"b.jpg"});
    EXPECT_EQ(listFolder(folder + "/real"), std::set<std::string>{"b.jpg"});
  }
}

TEST_F(CompressSafety, AnOutputFolderThatLeadsBackToTheImageIsRefused) {
  CompressSession session(tools.path());
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  // The output would be same-album/a.jpg, which differs from the image's path as text but is the
  // same file. Writing there would replace the original without a backup.
  fs::create_directory_symlink(work.file("album"), work.file("same-album"));
  const std::string id = session.include(path).at(0);

  session.compress({id}, outputDirOption(work.file("same-album")));
  EXPECT_EQ(session.outcome(path), "!!! output " + work.file("same-album/a.jpg") + " is the image itself");
  EXPECT_EQ(readBytes(path), original);
  // The refusal comes before the tool runs.
  EXPECT_TRUE(recordedCalls(tools.path(), "cjpeg-mod").empty());
}

TEST_F(CompressSafety, APathTooLongForABase64NameIsBackedUpUnderItsHash) {
  CompressSession session(tools.path());
  // The relative part alone has 120 + 1 + 120 + 6 = 247 characters. In base64 that takes at least
  // 330, more than the 255 bytes a Linux file name may have, while each folder name stays within
  // that limit.
  const std::string path = jpeg(std::string(120, 'd') + "/" + std::string(120, 'e') + "/a.jpg");
  ASSERT_GT(path.size(), 190u);
  const std::string original = readBytes(path);
  const std::string id = session.include(path).at(0);

  // A tilde and 64 hex digits make 65 characters. The tilde is not in the base64 alphabet, so a
  // hashed name cannot equal an encoded one.
  std::string hashed = "~";
  hashed += task::sha256Hex(path);

  session.compress({id});
  ASSERT_EQ(session.outcome(path), done);
  EXPECT_EQ(listFolder(session.cacheDir() + "/backup"), std::set<std::string>{hashed});
  EXPECT_EQ(readBytes(session.cacheDir() + "/backup/" + hashed), original);
  session.restore({id});
  EXPECT_EQ(readBytes(path), original);
  // A successful restore uses up the backup.
  EXPECT_TRUE(listFolder(session.cacheDir() + "/backup").empty());
}

TEST_F(CompressSafety, ThumbnailsArePrivateAndARefusedCacheGivesThePlaceholder) {
  const std::string path = jpeg("album/a.jpg");
  {
    // The inner block ends this server before the second part starts another one on a different
    // cache folder.
    CompressSession session(tools.path());
    const std::string id = session.include(path).at(0);
    HttpAnswer thumbnail = get(session.port(), "/image/" + id + "/thumbnail");
    EXPECT_EQ(thumbnail.status, 200);
    const std::string file = session.cacheDir() + "/thumbnail/" + task::cacheName(path);
    EXPECT_EQ(readBytes(file), thumbnail.body);
    // Only the owner may read the thumbnail or enter its folder, since a thumbnail shows the
    // picture even where the image itself is closed to others.
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(session.cacheDir() + "/thumbnail").st_mode & 07777, 0700u);
    EXPECT_EQ(listFolder(session.cacheDir() + "/thumbnail").size(), 1u);  // no scratch file left
  }
  fs::create_directories(work.file("elsewhere"));
  fs::create_directories(work.file("slipped"));
  // The same trap as for backups, now on the thumbnail folder.
  fs::create_directory_symlink(work.file("elsewhere"), work.file("slipped/thumbnail"));
  CompressSession session(tools.path(), work.file("slipped"));
  const std::string id = session.include(path).at(0);
  HttpAnswer placeholder = get(session.port(), "/image/" + id + "/thumbnail");
  // A cache that is refused does not turn into an error for the client: the request still
  // succeeds, with a PNG placeholder, and the reason goes to the server's output.
  EXPECT_EQ(placeholder.status, 200);
  EXPECT_EQ(placeholder.header("Content-Type"), "image/png");
  EXPECT_TRUE(session.server().waitOut("is a symbolic link"));
  // The refused link was not written through.
  EXPECT_TRUE(listFolder(work.file("elsewhere")).empty());
}

}  // namespace
}  // namespace kivo::testing
