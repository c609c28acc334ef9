// The user's files come first: no replacing compression without a backup in a private cache, a
// replaced file keeps what it was besides its bytes, and nothing half-made ever takes its place.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/task/cache_names.hpp"
#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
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

class CompressSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
    // Every image here is the same picture, so every result is the same.
    saveJpeg(photo(64, 48), tools.file("picture.jpg"), 95);
    result = smallerJpegOf(tools.file("picture.jpg"));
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
  fs::create_directories(work.file("elsewhere"));
  fs::create_directory_symlink(work.file("elsewhere"), work.file("linked"));
  fs::create_directories(work.file("foreign"));
  ASSERT_EQ(::chown(work.file("foreign").c_str(), 4242, 4242), 0);
  writeBytes(work.file("plain-file"), "");
  struct Case {
    std::string cacheDir, failure;
  };
  const std::vector<Case> cases{
      {work.file("linked"), "cache folder " + work.file("linked") + " is a symbolic link"},
      {work.file("foreign"), "cache folder " + work.file("foreign") + " belongs to another user"},
      {work.file("plain-file/cache"), "mkdir " + work.file("plain-file/cache") + ": Not a directory"},
  };
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheDir);
    CompressSession session(tools.path(), c.cacheDir);
    const std::string id = session.include(path).at(0);
    session.compress({id});
    EXPECT_EQ(session.outcome(path), "!!! " + c.failure);
    EXPECT_EQ(readBytes(path), original);
    EXPECT_EQ(listFolder(work.file("album")), std::set<std::string>{"a.jpg"});
    EXPECT_TRUE(recordedCalls(tools.path(), "cjpeg-mod").empty());
  }
  EXPECT_TRUE(listFolder(work.file("elsewhere")).empty());
  EXPECT_TRUE(listFolder(work.file("foreign")).empty());

  // A compression into another folder needs no backup and goes ahead.
  CompressSession session(tools.path(), work.file("linked"));
  fs::create_directories(work.file("out"));
  session.compress(session.include(path), outputDirOption(work.file("out")));
  EXPECT_EQ(session.outcome(path), done);
  EXPECT_EQ(readBytes(work.file("out/a.jpg")), result);
}

TEST_F(CompressSafety, TheBackupIsCompleteBeforeTheToolRunsAndNoScratchFileIsEverRegistered) {
  installFakeTool(
      tools.path(), "cjpeg-mod",
      {0, "", "", waitForFileScript(work.file("started"), work.file("go")) + "\n" + smallerJpegScript()});
  CompressSession session(tools.path());
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  session.compress(session.include(path));
  ASSERT_TRUE(eventually([&] { return fileExists(work.file("started")); }));

  EXPECT_EQ(listFolder(session.cacheDir() + "/backup"), std::set<std::string>{task::cacheName(path)});
  EXPECT_EQ(readBytes(session.backupOf(path)), original);
  std::set<std::string> during = listFolder(work.file("album"));
  ASSERT_EQ(during.size(), 2u);  // the image and the scratch file the result goes into
  EXPECT_EQ(readBytes(path), original);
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
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "camera", 6, 0), 0);
  const std::string id = session.include(path).at(0);

  auto expectAttributes = [&] {
    struct stat st = statOf(path);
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
  fs::create_hard_link(linked, work.file("other/same.jpg"));
  const std::string target = jpeg("real/b.jpg");
  fs::create_symlink("../real/b.jpg", work.file("album/b.jpg"));
  const std::string original = readBytes(linked), targetOriginal = readBytes(target);
  std::vector<std::string> ids = session.include(work.file("album"));
  ASSERT_EQ(ids.size(), 2u);

  session.compress(ids);
  ASSERT_EQ(session.outcome(linked), done);
  ASSERT_EQ(session.outcome(work.file("album/b.jpg")), done);
  EXPECT_EQ(readBytes(work.file("other/same.jpg")), result);
  EXPECT_EQ(statOf(linked).st_ino, statOf(work.file("other/same.jpg")).st_ino);
  EXPECT_TRUE(fs::is_symlink(work.file("album/b.jpg")));
  EXPECT_EQ(readBytes(target), result);

  session.restore(ids);
  EXPECT_EQ(readBytes(work.file("other/same.jpg")), original);
  EXPECT_EQ(statOf(linked).st_ino, statOf(work.file("other/same.jpg")).st_ino);
  EXPECT_TRUE(fs::is_symlink(work.file("album/b.jpg")));
  EXPECT_EQ(readBytes(target), targetOriginal);
}

TEST_F(CompressSafety, AnOutputFolderThatLeadsBackToTheImageIsRefused) {
  CompressSession session(tools.path());
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  fs::create_directory_symlink(work.file("album"), work.file("same-album"));
  const std::string id = session.include(path).at(0);

  session.compress({id}, outputDirOption(work.file("same-album")));
  EXPECT_EQ(session.outcome(path), "!!! output " + work.file("same-album/a.jpg") + " is the image itself");
  EXPECT_EQ(readBytes(path), original);
  EXPECT_TRUE(recordedCalls(tools.path(), "cjpeg-mod").empty());
}

TEST_F(CompressSafety, APathTooLongForABase64NameIsBackedUpUnderItsHash) {
  CompressSession session(tools.path());
  const std::string path = jpeg(std::string(120, 'd') + "/" + std::string(120, 'e') + "/a.jpg");
  ASSERT_GT(path.size(), 190u);
  const std::string original = readBytes(path);
  const std::string id = session.include(path).at(0);

  std::string hashed = "~";
  hashed += task::sha256Hex(path);

  session.compress({id});
  ASSERT_EQ(session.outcome(path), done);
  EXPECT_EQ(listFolder(session.cacheDir() + "/backup"), std::set<std::string>{hashed});
  EXPECT_EQ(readBytes(session.cacheDir() + "/backup/" + hashed), original);
  session.restore({id});
  EXPECT_EQ(readBytes(path), original);
  EXPECT_TRUE(listFolder(session.cacheDir() + "/backup").empty());
}

TEST_F(CompressSafety, ThumbnailsArePrivateAndARefusedCacheGivesThePlaceholder) {
  const std::string path = jpeg("album/a.jpg");
  {
    CompressSession session(tools.path());
    const std::string id = session.include(path).at(0);
    HttpAnswer thumbnail = get(session.port(), "/image/" + id + "/thumbnail");
    EXPECT_EQ(thumbnail.status, 200);
    const std::string file = session.cacheDir() + "/thumbnail/" + task::cacheName(path);
    EXPECT_EQ(readBytes(file), thumbnail.body);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(session.cacheDir() + "/thumbnail").st_mode & 07777, 0700u);
    EXPECT_EQ(listFolder(session.cacheDir() + "/thumbnail").size(), 1u);  // no scratch file left
  }
  fs::create_directories(work.file("elsewhere"));
  fs::create_directory_symlink(work.file("elsewhere"), work.file("linked"));
  CompressSession session(tools.path(), work.file("linked"));
  const std::string id = session.include(path).at(0);
  HttpAnswer placeholder = get(session.port(), "/image/" + id + "/thumbnail");
  EXPECT_EQ(placeholder.status, 200);
  EXPECT_EQ(placeholder.header("Content-Type"), "image/png");
  EXPECT_TRUE(session.server().waitOut("is a symbolic link"));
  EXPECT_TRUE(listFolder(work.file("elsewhere")).empty());
}

}  // namespace
}  // namespace kivo::testing
