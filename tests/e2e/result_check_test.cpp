// A tool's exit status proves nothing: a result takes an image's place, or lands in an output
// folder, only once it decodes completely as the format it claims, at the original's size. Cut
// short inputs through the real GIF optimiser, stand-ins that write broken results, and a round
// of random damage to a real result.
#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A refused compression names why, and leaves the image and the output folder as they were.
void expectRefused(CompressSession& session, const std::string& path, const std::string& original,
                   const std::string& out, size_t nth) {
  const std::string outcome = session.outcome(path, nth);
  EXPECT_TRUE(startsWith(outcome, "!!! the tool's result ") ||
              startsWith(outcome, "!!! the image cannot be read: "))
      << outcome;
  EXPECT_EQ(readBytes(path), original);
  EXPECT_EQ(listFolder(out).size(), 0u);
  EXPECT_EQ(listFolder(fs::path(path).parent_path()).size(), 1u);  // no scratch file left
}

TEST(ResultCheck, AGifCutShortReplacesNothingInPlaceOrInAnOutputFolder) {
  CompressSession session;  // the real gifsicle
  const std::string whole = session.dir().file("whole.gif");
  saveAnimatedGif({photo(64, 48, 3, 0), photo(64, 48, 3, 1)}, whole);
  const std::string gif = readBytes(whole);
  ASSERT_GT(gif.size(), 800u);
  const std::vector<std::string> cuts{gif.substr(0, 13), gif.substr(0, 20), gif.substr(0, 100),
                                      gif.substr(0, 800), "GIF8zzzz"};
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(cuts[i].size());
    const std::string folder = session.dir().file("cut" + std::to_string(i)), out = folder + "-out";
    fs::create_directories(folder);
    fs::create_directories(out);
    const std::string path = folder + "/a.gif";
    writeBytes(path, cuts[i]);
    const std::string id = session.include(path).at(0);
    session.compress({id});
    expectRefused(session, path, cuts[i], out, 1);
    session.compress({id}, outputDirOption(out));
    expectRefused(session, path, cuts[i], out, 2);
    EXPECT_FALSE(session.compressedSize(id).has_value());
    session.restore({id});
    EXPECT_EQ(readBytes(path), cuts[i]);
  }
  EXPECT_TRUE(listFolder(session.cacheDir() + "/backup").empty());
}

// Stand-ins that exit 0 with a result that is no picture of the image.
TEST(ResultCheck, ABrokenResultOfAToolThatExitedZeroIsRefused) {
  TempDir tools, work;
  const std::string smaller = work.file("smaller.jpg"), png = work.file("result.png"),
                    half = work.file("half.jpg");
  saveJpeg(photo(64, 48), smaller, 20);
  savePng(photo(64, 48), png);
  saveJpeg(photo(32, 24), half, 20);
  const std::string whole = readBytes(smaller);
  writeBytes(work.file("cut.jpg"), whole.substr(0, whole.size() / 2));
  struct Case {
    std::string name, script, reason;
  };
  const std::vector<Case> cases{
      {"empty", "", "is not a valid image: empty file"},
      {"cut in half", "cat " + shellQuote(work.file("cut.jpg")), "is not a valid image"},
      {"another format", "cat " + shellQuote(png), "is not a valid image: it is not jpg"},
      {"another size", "cat " + shellQuote(half), "is 32x24 pixels, the image 64x48"},
  };
  CompressSession session(tools.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", c.script});
    const std::string path = work.file(c.name + "/a.jpg"), out = work.file(c.name + "-out");
    fs::create_directories(fs::path(path).parent_path());
    fs::create_directories(out);
    saveJpeg(photo(64, 48), path, 95);
    const std::string original = readBytes(path);
    const std::string id = session.include(path).at(0);
    for (const std::string& option : {std::string("{}"), outputDirOption(out)}) {
      session.compress({id}, option);
      const std::string outcome = session.outcome(path, option == "{}" ? 1 : 2);
      EXPECT_TRUE(startsWith(outcome, "!!! the tool's result " + c.reason)) << outcome;
      EXPECT_EQ(readBytes(path), original);
      EXPECT_TRUE(listFolder(out).empty());
    }
  }
  // A working stand-in passes the same check.
  installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", "cat " + shellQuote(smaller)});
  const std::string path = work.file("works/a.jpg");
  fs::create_directories(work.file("works"));
  saveJpeg(photo(64, 48), path, 95);
  session.compress(session.include(path));
  EXPECT_EQ(session.outcome(path), ">>> " + std::to_string(whole.size()));
  EXPECT_EQ(readBytes(path), whole);
}

// Lossless mode promises the original's pixels: stand-ins for its tools that exit 0 with a smaller
// file showing other pixels, or a damaged one, are refused and the image keeps its bytes; a
// stand-in that runs the real transcoder passes.
TEST(ResultCheck, LosslessResultsThatShowOtherPixelsAreRefused) {
  TempDir tools, work;
  const std::string jpeg = work.file("photo.jpg"), png = work.file("picture.png"),
                    gif = work.file("anim.gif");
  saveJpeg(photo(96, 64), jpeg, 95);
  savePng(photo(96, 64), png, 0);
  saveAnimatedGif({photo(48, 32, 3, 0), photo(48, 32, 3, 1)}, gif);
  const std::string lowerQuality = work.file("lower.jpg"), otherPng = work.file("other.png"),
                    otherGif = work.file("other.gif"), cut = work.file("cut.jpg");
  saveJpeg(photo(96, 64), lowerQuality, 40);
  savePng(photo(96, 64, 3, 1), otherPng, 9);
  saveAnimatedGif({photo(48, 32, 3, 0), photo(48, 32, 3, 2)}, otherGif);
  const std::string progressive = work.file("progressive.jpg");
  ASSERT_EQ(std::system(("jpegtran -copy all -optimize -progressive -outfile " + shellQuote(progressive) +
                         " " + shellQuote(jpeg))
                            .c_str()),
            0);
  const std::string whole = readBytes(progressive);
  writeBytes(cut, whole.substr(0, whole.size() * 2 / 3));
  // jpegtran ... -outfile OUTPUT SOURCE; optipng -quiet -o2 -- FILE; gifsicle -O3 -o OUTPUT SOURCE
  struct Case {
    std::string name, source, tool, script, reason;
  };
  const std::vector<Case> cases{
      {"jpeg re-encoded", jpeg, "jpegtran", "cp " + shellQuote(lowerQuality) + " \"$6\"",
       "the result's pixels differ from the original's"},
      {"jpeg cut short", jpeg, "jpegtran", "cp " + shellQuote(cut) + " \"$6\"",
       "the tool's result is not a valid image"},
      {"jpeg transcoded", jpeg, "jpegtran", "exec /usr/bin/jpegtran \"$@\"", ""},
      {"png other pixels", png, "optipng", "cp " + shellQuote(otherPng) + " \"$4\"",
       "the result's pixels differ from the original's"},
      {"gif other frame", gif, "gifsicle", "cp " + shellQuote(otherGif) + " \"$3\"",
       "the result's pixels differ from the original's"},
  };
  installFakeTool(tools.path(), "advdef");
  CompressSession session(tools.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installFakeTool(tools.path(), c.tool, {0, "", "", c.script});
    const std::string path = work.file(c.name + "/" + fs::path(c.source).filename().string());
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(c.source, path);
    const std::string original = readBytes(path);
    session.compress(session.include(path), R"({"lossless":true})");
    const std::string outcome = session.outcome(path);
    if (c.reason.empty()) {
      EXPECT_EQ(outcome, ">>> " + std::to_string(whole.size()));
      EXPECT_EQ(readBytes(path), whole);
      continue;
    }
    EXPECT_TRUE(startsWith(outcome, "!!! " + c.reason)) << outcome;
    EXPECT_EQ(readBytes(path), original);
  }
}

// A stand-in that writes a real result cut short or with random bytes changed: whatever takes the
// image's place is the complete result, never a damaged one.
TEST(ResultCheck, RandomlyDamagedResultsNeverTakeTheImagesPlace) {
  TempDir tools, work;
  const std::string result = work.file("result.jpg");
  saveJpeg(photo(96, 64), result, 30);
  const std::string good = readBytes(result);
  std::mt19937 random(20261215);
  CompressSession session(tools.path());
  constexpr int kRounds = 24;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string damaged = good;
    if (round % 2 == 0) {
      damaged.resize(std::uniform_int_distribution<size_t>(0, good.size() - 1)(random));
    } else {
      for (int n = std::uniform_int_distribution<int>(1, 8)(random); n > 0; --n)
        damaged[std::uniform_int_distribution<size_t>(2, good.size() - 1)(random)] ^=
            static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
    }
    const std::string made = work.file("damaged" + std::to_string(round));
    writeBytes(made, damaged);
    installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", "cat " + shellQuote(made)});
    const std::string path = work.file("r" + std::to_string(round) + "/a.jpg");
    fs::create_directories(fs::path(path).parent_path());
    saveJpeg(photo(96, 64), path, 95);
    const std::string original = readBytes(path);
    session.compress(session.include(path));
    const std::string outcome = session.outcome(path);
    SCOPED_TRACE(outcome);
    if (startsWith(outcome, "!!! ")) {
      ++refused;
      EXPECT_EQ(readBytes(path), original);
      continue;
    }
    Decoded decoded = decodeFully(path);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.width, 96);
    EXPECT_EQ(decoded.height, 64);
    EXPECT_EQ(readBytes(path), damaged);
  }
  EXPECT_GE(refused, kRounds / 2);  // every cut result at least
}

}  // namespace
}  // namespace kivo::testing
