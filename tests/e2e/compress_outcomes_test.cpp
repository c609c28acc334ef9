// What a compression leaves behind when it succeeds, fails or is not worth it, with fake tools
// whose results are chosen by the test.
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

// cjpeg-mod gets "-optimize -quality 67 -sample 1x1 -quant-table 3 SOURCE" and answers on stdout.
const FakeTool kEncodesSmaller{0, "", "", smallerJpegScript()};
// Counting the arguments listed above, -optimize is $1, 67 is $3, 1x1 is $5, 3 is $7 and SOURCE is
// $8. The output is therefore the source byte for byte, the edge case where the result is equal in
// size and still has to count as not smaller.
const FakeTool kEncodesToTheSameSize{0, "", "", "cat \"$8\""};
const FakeTool kFails{1, "", "boom", ""};

// The session stays null until start() runs, so a test installs its tools and calls start() before
// it touches the session.
class CompressOutcomes : public ::testing::Test {
 protected:
  // A real JPEG of its own in a folder of its own.
  std::string jpeg(const std::string& folder, const std::string& name = "a.jpg") {
    fs::create_directories(work.file(folder));
    std::string path = work.file(folder) + "/" + name;
    saveJpeg(photo(64, 48), path, 95);
    return path;
  }
  // The tool goes in before the session is launched on its folder. A test that needs a second tool
  // installs that one itself before calling this.
  void start(const std::string& tool, const FakeTool& fake) {
    installFakeTool(tools.path(), tool, fake);
    session = std::make_unique<CompressSession>(tools.path());
  }

  // Members are destroyed in reverse order, so the session ends before the folders it works in are
  // deleted.
  TempDir tools, work;
  std::unique_ptr<CompressSession> session;
};

TEST_F(CompressOutcomes, AResultThatIsNotSmallerIsUndoneInPlaceAndKeptInAnOutputFolder) {
  start("cjpeg-mod", kEncodesToTheSameSize);
  // Two folders keep the two runs apart, so a scratch file left beside the first image shows up in
  // the listing of "p".
  const std::string inPlace = jpeg("p"), toFolder = jpeg("q");
  const std::string original = readBytes(inPlace);
  fs::create_directories(work.file("out"));
  const std::string a = session->include(inPlace).at(0), b = session->include(toFolder).at(0);

  session->compress({a});
  session->compress({b}, outputDirOption(work.file("out")));
  // compress() can return while the job is still under way, so the outcome is read before the
  // files are looked at.
  EXPECT_EQ(session->outcome(inPlace), "!!! COMPRESS_LARGER");
  EXPECT_EQ(session->outcome(toFolder), "!!! COMPRESS_LARGER");
  EXPECT_EQ(readBytes(inPlace), original);
  EXPECT_EQ(listFolder(work.file("p")), std::set<std::string>{"a.jpg"});
  EXPECT_TRUE(listFolder(session->cacheDir() + "/backup").empty());
  EXPECT_EQ(session->compressedSize(a), std::nullopt);
  // Even the image whose result was kept in the output folder does not count as compressed.
  EXPECT_EQ(session->compressedSize(b), std::nullopt);
  EXPECT_EQ(readBytes(work.file("out/a.jpg")), readBytes(toFolder));
}

TEST_F(CompressOutcomes, AFailingToolLeavesEveryFileAsItWas) {
  start("cjpeg-mod", kFails);
  const std::string inPlace = jpeg("p"), toFolder = jpeg("q");
  const std::string original = readBytes(inPlace);
  fs::create_directories(work.file("out"));
  const std::string a = session->include(inPlace).at(0), b = session->include(toFolder).at(0);

  session->compress({a});
  session->compress({b}, outputDirOption(work.file("out")));
  // The outcome joins the exit status and what the tool wrote as its error, here 1 and "boom",
  // with a bar.
  EXPECT_EQ(session->outcome(inPlace), "!!! exit status 1|boom");
  EXPECT_EQ(session->outcome(toFolder), "!!! exit status 1|boom");
  EXPECT_EQ(readBytes(inPlace), original);
  EXPECT_EQ(listFolder(work.file("p")), std::set<std::string>{"a.jpg"});
  EXPECT_TRUE(listFolder(session->cacheDir() + "/backup").empty());
  EXPECT_TRUE(listFolder(work.file("out")).empty());  // no scratch file either
}

TEST_F(CompressOutcomes, CompressingTwiceFailsTheSecondTimeAndRestoreOfAPlainImageDoesNothing) {
  start("cjpeg-mod", kEncodesSmaller);
  const std::string path = jpeg("p");
  const std::string original = readBytes(path);
  const std::string id = session->include(path).at(0);

  session->restore({id});
  EXPECT_EQ(readBytes(path), original);
  // Worked out while the file is still plain, because the compression below replaces its bytes.
  const std::string result = smallerJpegOf(path);
  session->compress({id});
  EXPECT_EQ(session->outcome(path), ">>> " + std::to_string(result.size()));
  session->compress({id});
  // The first outcome of this path is still on record, so the second one is asked for by number.
  EXPECT_EQ(session->outcome(path, 2), "!!! already comporessed");
  EXPECT_EQ(readBytes(path), result);
  EXPECT_EQ(session->compressedSize(id), static_cast<int64_t>(result.size()));
  // A single recorded call shows that the second request was refused before the tool was started.
  EXPECT_EQ(recordedCalls(tools.path(), "cjpeg-mod").size(), 1u);
  // Had the second request made a backup again, the compressed bytes would have taken the place of
  // the original and the restore below could not bring it back.
  EXPECT_EQ(readBytes(session->backupOf(path)), original);

  session->restore({id});
  EXPECT_EQ(readBytes(path), original);
  EXPECT_EQ(session->compressedSize(id), std::nullopt);
  session->restore({id});  // plain again: nothing to do
  EXPECT_EQ(readBytes(path), original);
}

TEST_F(CompressOutcomes, RestoreWithAVanishedBackupKeepsTheImageCompressed) {
  installFakeTool(tools.path(), "cwebp", {0, "", "", smallWebpScript()});
  start("cjpeg-mod", kEncodesSmaller);
  const std::string plain = jpeg("p"), webp = jpeg("q");
  const std::string a = session->include(plain).at(0), b = session->include(webp).at(0);
  session->compress({a});
  session->compress({b}, R"({"format":"webp_lossy"})");
  ASSERT_TRUE(session->succeeded(plain));
  ASSERT_TRUE(session->succeeded(webp));
  const std::optional<int64_t> plainSize = session->compressedSize(a), webpSize = session->compressedSize(b);
  // A conversion writes beside the source and appends to its whole name, so a.jpg becomes
  // a.jpg.webp.
  const std::string plainResult = readBytes(plain), webpResult = readBytes(webp + ".webp");
  fs::remove(session->backupOf(plain));
  fs::remove(session->backupOf(webp));

  // With no original left to put back, the compressed file is the last copy of the picture, so
  // restore must neither delete it nor forget its size.
  session->restore({a, b});
  EXPECT_EQ(session->compressedSize(a), plainSize);
  EXPECT_EQ(session->compressedSize(b), webpSize);
  EXPECT_EQ(readBytes(plain), plainResult);
  EXPECT_EQ(readBytes(webp + ".webp"), webpResult);
  // The conversion took the JPEG away, and a restore without a backup must not leave an empty or
  // partial one in its place.
  EXPECT_FALSE(fs::exists(webp));
}

TEST_F(CompressOutcomes, UnsupportedContentOrConversionTouchesNothing) {
  start("cjpeg-mod", kEncodesSmaller);
  fs::create_directories(work.file("p"));
  // The name says JPEG but the content does not, so the refusal has to come from looking at the
  // bytes.
  const std::string text = work.file("p/notes.jpg");
  writeBytes(text, "hello, not a picture");
  const std::string path = jpeg("q");
  const std::string original = readBytes(path);
  const std::string a = session->include(text).at(0), b = session->include(path).at(0);

  session->compress({a});
  // "webp" alone is not a known conversion, unlike the "webp_lossy" used above.
  session->compress({b}, R"({"format":"webp"})");
  EXPECT_EQ(session->outcome(text), "!!! format not supported");
  EXPECT_EQ(session->outcome(path), "!!! format not supported");
  EXPECT_EQ(readBytes(text), "hello, not a picture");
  EXPECT_EQ(readBytes(path), original);
  EXPECT_FALSE(fs::exists(session->backupOf(path)));
  EXPECT_TRUE(recordedCalls(tools.path(), "cjpeg-mod").empty());
}

}  // namespace
}  // namespace kivo::testing
