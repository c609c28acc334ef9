// No request, race or fault may lose a user's file: one file under several names, output folders
// that hold other files, files that change while they are compressed or before they are restored,
// special files, odd paths and a full disk.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

class FileSafety : public ::testing::Test {
 protected:
  void SetUp() override { installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()}); }

  std::string jpeg(const std::string& relative, int width = 64) {
    std::string path = work.file(relative);
    fs::create_directories(fs::path(path).parent_path());
    saveJpeg(photo(width, width * 3 / 4), path, 95);
    return path;
  }

  // The registered path of an image, as the listing gives it.
  std::string pathOf(CompressSession& session, const std::string& id) {
    return std::string(session.summary(id).value().at("path").as_string());
  }

  // Makes the cjpeg-mod stand-in wait for the file `go`, having created `started`.
  void holdTheTool(const std::string& started, const std::string& go) {
    // The result is made from the image as the tool found it, before it waits.
    const std::string result = shellQuote(started + ".result");
    installFakeTool(
        tools.path(), "cjpeg-mod",
        {0, "", "",
         smallerJpegScript() + " > " + result + "\n" + waitForFileScript(started, go) + "\ncat " + result});
  }

  // The outcome line of a compression whose result is the stand-in's picture of the JPEG at path.
  static std::string smallerLine(const std::string& path) {
    return ">>> " + std::to_string(smallerJpegOf(path).size());
  }

  TempDir tools, work;
};

TEST_F(FileSafety, OneFileUnderSeveralNamesIsCompressedOnceAndRestoredToItsOriginal) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const std::string& folder)> names;  // what to include
  };
  const std::vector<Case> cases{
      {"hard link",
       [](const std::string& folder) {
         fs::create_hard_link(folder + "/pics/big.jpg", folder + "/pics/same.jpg");
         return std::vector<std::string>{folder + "/pics"};
       }},
      {"double slash",
       [](const std::string& folder) {
         return std::vector<std::string>{folder + "/pics/big.jpg", folder + "/pics//big.jpg"};
       }},
      {"linked folder",
       [](const std::string& folder) {
         fs::create_directory_symlink(folder + "/pics", folder + "/linked");
         return std::vector<std::string>{folder + "/pics", folder + "/linked/"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = work.file(c.name);
    const std::string path = jpeg(c.name + "/pics/big.jpg");
    const std::string original = readBytes(path), compressed = smallerLine(path);
    CompressSession session(tools.path());
    std::vector<std::string> ids;
    for (const std::string& name : c.names(folder))
      for (const std::string& id : session.include(name)) ids.push_back(id);
    ASSERT_EQ(ids.size(), 2u);
    const std::string first = pathOf(session, ids[0]), second = pathOf(session, ids[1]);

    session.compress({ids[0]});
    ASSERT_EQ(session.outcome(first), compressed);
    session.compress({ids[1]});
    EXPECT_EQ(session.outcome(second), "!!! same file as image " + ids[0] + ", compressed under that name");
    session.restore(ids);  // in ID order, as "restore all" does
    EXPECT_EQ(readBytes(path), original);
    EXPECT_TRUE(listFolder(session.cacheDir() + "/backup").empty());

    // Once restored, the other name may compress it.
    session.compress({ids[1]});
    EXPECT_EQ(session.outcome(second, 2), compressed);
    session.restore({ids[1]});
    EXPECT_EQ(readBytes(path), original);
  }
}

// A claim stands for the result its image wrote, and ends with it: a file that merely has the
// result's device and inode numbers now is no other name of that result, and is compressed.
TEST_F(FileSafety, AClaimEndsWhenItsResultIsNoLongerThere) {
  struct Case {
    std::string name;
    // Ends the result at path as a user might; returns a file with the result's inode number, ""
    // when the file system gave none.
    std::function<std::string(const std::string& path)> end;
  };
  const std::string picture = readBytes(jpeg("pictures/other.jpg", 80));
  const std::vector<Case> cases{
      {"written over in place, reached through a name made since",
       [&](const std::string& path) {
         const std::string other = fs::path(path).parent_path() / "other-name.jpg";
         fs::create_hard_link(path, other);
         writeBytes(path, picture);  // the same file, other bytes
         return other;
       }},
      {"saved over by rename, its inode number given to a new file",
       [&](const std::string& path) {
         const ino_t freed = statOf(path).st_ino;
         writeBytes(path + ".new", picture);
         fs::rename(path + ".new", path);  // as editors save
         // The file system hands the freed number out again, mostly at once.
         for (int i = 0; i < 16; ++i) {
           const std::string made = fs::path(path).parent_path() / ("new" + std::to_string(i) + ".jpg");
           writeBytes(made, picture);
           if (statOf(made).st_ino == freed) return made;
         }
         return std::string();
       }},
  };
  CompressSession session(tools.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = jpeg(c.name + "/a.jpg");
    const std::string compressed = smallerLine(path);
    session.compress(session.include(path));
    ASSERT_EQ(session.outcome(path), compressed);
    const std::string other = c.end(path);
    if (other.empty()) GTEST_SKIP() << "the file system gave the freed inode number to no new file";
    const std::string result = smallerJpegOf(other);
    session.compress(session.include(other));
    EXPECT_EQ(session.outcome(other), ">>> " + std::to_string(result.size()));
    EXPECT_EQ(readBytes(other), result);
  }
}

TEST_F(FileSafety, AnOutputFolderFileTheServerDidNotWriteIsNeverReplacedOrDeleted) {
  CompressSession session(tools.path());
  const std::string a = jpeg("a/x.jpg"), b = jpeg("b/x.jpg"), c = jpeg("c/y.jpg");
  const std::string out = work.file("out");
  fs::create_directories(out);
  writeBytes(out + "/y.jpg", "mine");
  const std::string idA = session.include(a).at(0), idB = session.include(b).at(0),
                    idC = session.include(c).at(0);
  const std::string result = smallerJpegOf(a);

  session.compress({idA}, outputDirOption(out));
  ASSERT_EQ(session.outcome(a), ">>> " + std::to_string(result.size()));
  session.compress({idB, idC}, outputDirOption(out));
  EXPECT_EQ(session.outcome(b), "!!! output " + out + "/x.jpg already exists");
  EXPECT_EQ(session.outcome(c), "!!! output " + out + "/y.jpg already exists");
  EXPECT_EQ(readBytes(out + "/x.jpg"), result);
  EXPECT_EQ(readBytes(out + "/y.jpg"), "mine");
  EXPECT_EQ(recordedCalls(tools.path(), "cjpeg-mod").size(), 1u);  // refused before any tool ran

  session.restore({idB, idC});  // neither is compressed: nothing of theirs to delete
  EXPECT_EQ(readBytes(out + "/x.jpg"), result);
  session.restore({idA});
  EXPECT_FALSE(fs::exists(out + "/x.jpg"));

  // A result the user has written over since is the user's now.
  session.compress({idA}, outputDirOption(out));
  ASSERT_EQ(session.outcome(a, 2), ">>> " + std::to_string(result.size()));
  writeBytes(out + "/x.jpg", "edited");
  session.restore({idA});
  EXPECT_EQ(readBytes(out + "/x.jpg"), "edited");
  EXPECT_TRUE(session.server().waitOut("[task] restore !!! " + a + " " + out +
                                       "/x.jpg changed since it was written; it is kept"));
  EXPECT_FALSE(session.compressedSize(idA).has_value());
}

TEST_F(FileSafety, AnImageThatChangesWhileItIsCompressedKeepsTheUsersVersion) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::optional<std::string> after;  // the image's content afterwards; nothing: no file
  };
  const std::vector<Case> cases{
      {"edited in place", [](const std::string& path) { writeBytes(path, "edited"); }, "edited"},
      {"saved by rename",
       [](const std::string& path) {
         writeBytes(path + ".new", "renamed");
         fs::rename(path + ".new", path);
       },
       "renamed"},
      {"deleted", [](const std::string& path) { fs::remove(path); }, std::nullopt},
  };
  CompressSession session(tools.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = work.file(c.name), started = folder + "-started", go = folder + "-go";
    const std::string path = jpeg(c.name + "/a.jpg");
    holdTheTool(started, go);
    session.compress(session.include(path));
    ASSERT_TRUE(eventually([&] { return fileExists(started); }));
    c.change(path);
    writeBytes(go, "");

    EXPECT_EQ(session.outcome(path), "!!! the image changed during compression");
    if (c.after) EXPECT_EQ(readBytes(path), *c.after);
    else EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(listFolder(folder).size(), c.after ? 1u : 0u);  // no scratch file left
    EXPECT_TRUE(listFolder(session.cacheDir() + "/backup").empty());
  }
}

// In a folder that others may write to (no sticky bit), another user can rename whatever the
// server made there and put a link in its place while the tool runs: the server must neither
// write through it nor give the file it leads to the image's mode.
TEST_F(FileSafety, AScratchSwappedForALinkInASharedFolderRedirectsNothing) {
  const std::string path = jpeg("shared/a.jpg");
  ASSERT_EQ(::chmod(work.file("shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const std::string original = readBytes(path), victim = work.file("victim");
  writeBytes(victim, "somebody else's", 0600);
  const std::string folder = shellQuote(work.file("shared"));
  installFakeTool(tools.path(), "cjpeg-mod",
                  {0, "", "",
                   "for s in " + folder + "/.kivo-*; do mv \"$s\" " + folder + "/.moved; ln -s " +
                       shellQuote(victim) + " \"$s\"; done\n" + smallerJpegScript()});
  CompressSession session(tools.path());
  session.compress(session.include(path));
  const std::string outcome = session.outcome(path);
  EXPECT_EQ(readBytes(victim), "somebody else's");
  EXPECT_EQ(modeOf(victim), 0600u);
  // The server reaches its scratch files through descriptors, which the swap cannot move: either
  // the compression went through them and the image holds a smaller JPEG, or it was refused and
  // the image is as it was.
  if (outcome.rfind("!!! ", 0) == 0) {
    EXPECT_EQ(readBytes(path), original);
  } else {
    EXPECT_EQ(outcome, ">>> " + std::to_string(fs::file_size(path)));
    EXPECT_LT(fs::file_size(path), original.size());
    EXPECT_EQ(readBytes(path).substr(0, 3), "\xFF\xD8\xFF");  // a JPEG
  }
}

TEST_F(FileSafety, ARestoreNeverOverwritesWhatTheUserChangedOrMadeSince) {
  installFakeTool(tools.path(), "cwebp", {0, "", "", smallWebpScript()});
  struct Case {
    std::string name, option, afterChange, reason;
  };
  const std::vector<Case> cases{
      {"edited", "{}", "", " changed since it was compressed; its backup is kept"},
      {"made again", R"({"format":"webp_lossy"})", "", " exists again; its backup is kept"},
  };
  CompressSession session(tools.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = jpeg(c.name + "/a.jpg");
    const std::string original = readBytes(path);
    const std::string id = session.include(path).at(0);
    session.compress({id}, c.option);
    ASSERT_TRUE(session.succeeded(path)) << session.outcome(path);
    const std::optional<int64_t> compressedSize = session.compressedSize(id);
    ASSERT_TRUE(compressedSize.has_value());
    writeBytes(path, "the user's own");

    session.restore({id});
    EXPECT_TRUE(session.server().waitOut("[task] restore !!! " + path + " " + path));
    EXPECT_TRUE(session.server().waitOut(c.reason));
    EXPECT_EQ(readBytes(path), "the user's own");
    EXPECT_EQ(readBytes(session.backupOf(path)), original);
    EXPECT_EQ(session.compressedSize(id), compressedSize);
  }
}

// A small file system of its own, so that a test can fill it; unmounted afterwards.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills every free byte with a file of its own.
  void fill() const {
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(at_.c_str(), &vfs), 0);
    writeBytes(at_ + "/filler", std::string(vfs.f_bavail * vfs.f_frsize, 'f'));
  }
  void unfill() const { fs::remove(at_ + "/filler"); }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(FileSafety, ARestoreOnAFullDiskLeavesTheFileAsItWas) {
  SmallDisk disk(work.file("disk"), "512k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string path = jpeg("disk/a.jpg", 320);
  ASSERT_GT(fs::file_size(path), 8192u);
  fs::create_hard_link(path, work.file("disk/b.jpg"));
  const std::string original = readBytes(path), result = smallerJpegOf(path);
  CompressSession session(tools.path());
  const std::string id = session.include(path).at(0);
  session.compress({id});
  ASSERT_EQ(session.outcome(path), ">>> " + std::to_string(result.size()));

  disk.fill();
  session.restore({id});
  EXPECT_TRUE(session.server().waitOut("[task] restore !!! " + path));
  EXPECT_TRUE(session.server().waitOut("No space left on device"));
  EXPECT_EQ(readBytes(path), result);
  EXPECT_EQ(readBytes(session.backupOf(path)), original);
  EXPECT_EQ(session.compressedSize(id), static_cast<int64_t>(result.size()));

  disk.unfill();
  session.restore({id});
  EXPECT_EQ(readBytes(path), original);
  EXPECT_EQ(statOf(path).st_ino, statOf(work.file("disk/b.jpg")).st_ino);
  EXPECT_FALSE(session.compressedSize(id).has_value());
}

TEST_F(FileSafety, ASpecialFileFailsAtOnceAndNeverHoldsTheServer) {
  fs::create_directories(work.file("album"));
  const std::string pipe = work.file("album/pipe.jpg");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  CompressSession session(tools.path());
  const std::string id = session.include(work.file("album")).at(0);

  HttpAnswer thumbnail = get(session.port(), "/image/" + id + "/thumbnail");
  EXPECT_EQ(thumbnail.status, 200);
  EXPECT_EQ(thumbnail.header("Content-Type"), "image/png");  // the placeholder
  EXPECT_EQ(get(session.port(), "/image/" + id + "/original").status, 404);
  session.compress({id});
  EXPECT_EQ(session.outcome(pipe), "!!! " + pipe + " is not a regular file");
  EXPECT_EQ(post(session.port(), "/remove", R"({"ids":[")" + id + "\"]}").body, R"({"success":true})");
  EXPECT_EQ(get(session.port(), "/images").body, R"({"files":[]})");
  EXPECT_TRUE(recordedCalls(tools.path(), "cjpeg-mod").empty());
}

TEST_F(FileSafety, APathWithANulByteNamesNothing) {
  CompressSession session(tools.path());
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  for (const std::string& named : {work.file("album") + R"(\u0000/x)", path + R"(\u0000.jpg)"}) {
    SCOPED_TRACE(named);
    HttpAnswer answer = post(session.port(), "/include", R"({"paths":[")" + named + "\"]}");
    EXPECT_EQ(answer.body, R"({"files":[]})");
  }
  EXPECT_TRUE(session.server().waitOutCount("Error #01: path holds a NUL byte", 2));

  const std::string id = session.include(path).at(0);
  session.compress({id}, R"({"outputDir":")" + work.file("out") + R"(\u0000"})");
  EXPECT_EQ(session.outcome(path), "!!! output folder holds a NUL byte");
  EXPECT_EQ(readBytes(path), original);
  EXPECT_FALSE(fs::exists(work.file("out")));
}

TEST_F(FileSafety, AReadOnlyImageIsOnlyCompressedIntoAnotherFolder) {
  CompressSession session(tools.path());
  const std::string path = jpeg("album/a.jpg");
  const std::string original = readBytes(path);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const std::string id = session.include(path).at(0);

  session.compress({id});
  EXPECT_EQ(session.outcome(path), "!!! file is read-only");
  EXPECT_EQ(readBytes(path), original);
  EXPECT_FALSE(fs::exists(session.backupOf(path)));

  fs::create_directories(work.file("out"));
  session.compress({id}, outputDirOption(work.file("out")));
  EXPECT_EQ(session.outcome(path, 2), smallerLine(path));
  EXPECT_EQ(readBytes(work.file("out/a.jpg")), smallerJpegOf(path));
  EXPECT_EQ(readBytes(path), original);
}

TEST_F(FileSafety, RelativePathsAndLinksAreCompressedAsTheFilesTheyName) {
  const std::string plain = jpeg("album/a.jpg"), target = jpeg("real/b.jpg");
  fs::create_symlink("../real/b.jpg", work.file("album/b.jpg"));
  const std::string original = readBytes(plain), targetOriginal = readBytes(target);
  // Larger than the link's own bytes, smaller than the picture it leads to.
  const std::string result = smallerJpegOf(plain), targetResult = smallerJpegOf(target);
  std::unique_ptr<CompressSession> session;
  {
    ScopedCwd cwd(work.path());  // the server's working folder
    session = std::make_unique<CompressSession>(tools.path());
  }
  const std::vector<std::string> ids = session->include("album");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(pathOf(*session, ids[0]), "album/a.jpg");
  // The link is measured as the file it leads to, as its compression measures it.
  EXPECT_EQ(session->summary(ids[1])->at("originalSize").to_number<int64_t>(),
            static_cast<int64_t>(targetOriginal.size()));

  session->compress(ids);
  EXPECT_EQ(session->outcome("album/a.jpg"), ">>> " + std::to_string(result.size()));
  EXPECT_EQ(session->outcome("album/b.jpg"), ">>> " + std::to_string(targetResult.size()));
  EXPECT_EQ(readBytes(plain), result);
  EXPECT_EQ(readBytes(target), targetResult);
  EXPECT_TRUE(fs::is_symlink(work.file("album/b.jpg")));

  session->restore(ids);
  EXPECT_EQ(readBytes(plain), original);
  EXPECT_EQ(readBytes(target), targetOriginal);
  EXPECT_TRUE(fs::is_symlink(work.file("album/b.jpg")));
}

}  // namespace
}  // namespace kivo::testing
