// The project's PNG quantiser, run with the recipe's arguments, its result read chunk by chunk.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "app/util/img/png_meta.hpp"
#include "support/fake_tools.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

using namespace std::string_literals;

ToolRun pngquant(const std::vector<std::string>& args) { return runBuiltTool("pngquant-mod", args); }

// What the PNG recipe passes.
ToolRun recipeRun(const std::string& source, const std::string& output) {
  // Without -f the tool refuses an output that already exists, which would rule out running it in
  // place.
  return pngquant({source, "--output=" + output, "--quality=10-98", "-f"});
}

// Every chunk of a PNG file, as (type, data), in file order.
std::vector<std::pair<std::string, std::string>> chunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> found;
  // Starts behind the 8-byte signature. Length covers the whole record and is at least 12, so each
  // round moves forward to the next chunk. At a chunk that does not parse the walk ends, and what
  // was found so far is returned.
  for (size_t at = 8; at < png.size();) {
    auto [chunk, err] = img::ParsePNGChunk(std::string_view(png).substr(at));
    if (err) break;
    // The data is copied because the parsed chunk lives only for this round of the loop.
    found.emplace_back(chunk.TypeName(), std::string(chunk.Data()));
    at += chunk.Length();
  }
  return found;
}

// Keeps file order and duplicates, so comparing two filtered lists checks the order and number of
// chunks as well as their content.
std::vector<std::pair<std::string, std::string>> only(
    const std::vector<std::pair<std::string, std::string>>& all, const std::vector<std::string>& types) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& c : all)
    if (std::find(types.begin(), types.end(), c.first) != types.end()) kept.push_back(c);
  return kept;
}

// Puts a chunk in front of IEND, which has no data and so takes exactly the last 12 bytes. The
// input must be a complete PNG with nothing behind IEND.
std::string beforeEnd(const std::string& png, const std::string& type, const std::string& data) {
  img::PNGChunk chunk;
  EXPECT_FALSE(chunk.SetType(type));
  chunk.SetData(data);
  return png.substr(0, png.size() - 12) + chunk.Bytes() + png.substr(png.size() - 12);
}

// The s suffix keeps the zero bytes, at which a plain C string would end.
const std::string kExif = "MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0"s;
const std::string kChrm = std::string(32, '\x07');
const std::string kGama = "\0\0\xb1\x8f"s;

// Each test gets its own fixture object and so its own folder, which lets tests reuse file names
// and count directory entries.
class PngquantModTest : public ::testing::Test {
 protected:
  TempDir work;
};

// Two sources cover different placements: tagged.png carries a profile with its metadata ahead of
// the image data, srgb.png has sRGB in front and eXIf behind the image data. The tEXt chunk is the
// counterpart that must disappear.
TEST_F(PngquantModTest, KeepsColourAndExifChunksInTheirPlaces) {
  savePngWithProfile(photo(160, 120), work.file("profile.png"));
  std::string tagged = readBytes(work.file("profile.png"));
  tagged = withChunkAfterHeader(tagged, "cHRM", kChrm);
  tagged = withChunkAfterHeader(tagged, "gAMA", kGama);
  tagged = withChunkAfterHeader(tagged, "eXIf", kExif);
  tagged = beforeEnd(tagged, "tEXt", "Comment\0dropped"s);
  writeBytes(work.file("tagged.png"), tagged);
  savePng(photo(160, 120), work.file("plain.png"));
  writeBytes(
      work.file("srgb.png"),
      beforeEnd(withChunkAfterHeader(readBytes(work.file("plain.png")), "sRGB", "\0"s), "eXIf", kExif));

  const std::vector<std::string> kept{"iCCP", "sRGB", "gAMA", "cHRM", "eXIf"};
  for (const char* name : {"tagged.png", "srgb.png"}) {
    SCOPED_TRACE(name);
    const std::string source = work.file(name), output = work.file(std::string("out-") + name);
    ToolRun r = recipeRun(source, output);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const auto before = chunks(readBytes(source));
    const auto after = chunks(readBytes(output));
    // Without this check, two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(only(before, kept).empty());
    // Equality here means the same types, the same data and the same order.
    EXPECT_EQ(only(after, kept), only(before, kept));
    EXPECT_TRUE(only(after, {"tEXt"}).empty());
    // Colour chunks before the palette, image data after the metadata that preceded it.
    auto position = [&after](const std::string& type) {
      return std::find_if(after.begin(), after.end(), [&](auto& c) { return c.first == type; }) -
             after.begin();
    };
    EXPECT_LT(position(only(after, {"iCCP", "sRGB"}).front().first), position("PLTE"));
    ASSERT_EQ(after.front().first, "IHDR");
    // In the header data, width and height take bytes 0 to 7 and the bit depth byte 8, so byte 9
    // is the colour type. The cast avoids a negative value where char is signed.
    EXPECT_EQ(static_cast<unsigned char>(after[0].second[9]), 3) << "colour type: palette";
    Decoded d = decodeFully(output);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.height, 120);
  }
  // The eXIf chunk that stood after the image data stays there.
  const auto after = chunks(readBytes(work.file("out-srgb.png")));
  // The last chunk is IEND, so the one before it is at size minus 2.
  EXPECT_EQ(after[after.size() - 2].first, "eXIf");
}

TEST_F(PngquantModTest, KeepsTransparency) {
  const std::string source = work.file("alpha.png");
  testing::save(testing::pattern(64, 48, 3, true), source, testing::Kind::Png);
  ToolRun r = recipeRun(source, work.file("out.png"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  img::Picture out = testing::load(work.file("out.png"));
  // Must hold before the fourth sample of a pixel, its alpha, is read below.
  ASSERT_EQ(out.bands(), 4);
  EXPECT_EQ(testing::pixelAt(out, 5, 5)[3], 255);  // opaque on the left
  EXPECT_EQ(testing::pixelAt(out, 60, 5)[3], 0);   // transparent on the right
}

// A minimum quality of 100 cannot be met by this picture. Exit code 99 is kept for that one
// outcome, so a caller can tell it from a real failure.
TEST_F(PngquantModTest, QualityOutOfReachExits99AndWritesNothing) {
  savePng(photo(160, 120), work.file("photo.png"));
  const std::string output = work.file("out.png");
  ToolRun fresh = pngquant({work.file("photo.png"), "--output=" + output, "--quality=100-100", "-f"});
  EXPECT_EQ(fresh.exitCode, 99);
  EXPECT_EQ(fresh.out, "");
  EXPECT_FALSE(std::filesystem::exists(output));

  // The second run starts with a file at the output, which must survive although -f permits
  // replacing it.
  writeBytes(output, "an older result");
  ToolRun over = pngquant({work.file("photo.png"), "--output=" + output, "--quality=100-100", "-f"});
  EXPECT_EQ(over.exitCode, 99);
  EXPECT_EQ(readBytes(output), "an older result");
  // The two entries are photo.png and out.png.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path()), {}), 2) << "no scratch file left";
}

TEST_F(PngquantModTest, HonoursOutputForceAndInPlace) {
  savePng(photo(160, 120), work.file("photo.png"));
  const std::string source = work.file("photo.png"), output = work.file("out.png");
  writeBytes(output, "keep me");
  ToolRun refused = pngquant({source, "--output=" + output, "--quality=10-98"});
  EXPECT_NE(refused.exitCode, 0);
  // An existing output without -f is an ordinary refusal and must not look like a missed quality.
  EXPECT_NE(refused.exitCode, 99);
  EXPECT_EQ(readBytes(output), "keep me");

  // Read before the run, because the run replaces the source.
  const std::string original = readBytes(source);
  ToolRun inPlace = recipeRun(source, source);
  ASSERT_EQ(inPlace.exitCode, 0) << inPlace.err;
  EXPECT_EQ(inPlace.err, "");
  EXPECT_LT(readBytes(source).size(), original.size());
  EXPECT_EQ(decodeFully(source).width, 160);
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  // 0044 are the read bits for group and others. A scratch file moved into place with mode 0600
  // would give 0 here, while 0644 gives 0044.
  EXPECT_NE(st.st_mode & 0044, 0u) << "created like any new file, not private";
}

// Covers damaged, foreign and missing input, a malformed quality, an unknown option and a missing
// output. None of them may end with 99.
TEST_F(PngquantModTest, RefusesBadInputWithOneLineAndNoOutput) {
  savePng(photo(64, 48), work.file("photo.png"));
  const std::string good = readBytes(work.file("photo.png"));
  writeBytes(work.file("truncated.png"), good.substr(0, good.size() / 2));
  writeBytes(work.file("text.png"), "not a picture at all");
  const std::vector<std::vector<std::string>> cases{
      {work.file("truncated.png"), "--output=" + work.file("o1.png"), "-f"},
      {work.file("text.png"), "--output=" + work.file("o2.png"), "-f"},
      {work.file("missing.png"), "--output=" + work.file("o3.png"), "-f"},
      {work.file("photo.png"), "--output=" + work.file("o4.png"), "--quality=high"},
      {work.file("photo.png"), "--bogus", "--output=" + work.file("o5.png")},
      {work.file("photo.png")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    ToolRun r = pngquant(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 99);
    // Needed for the next check: on an empty string find gives npos and size minus 1 wraps to the
    // same value, so silence would pass as one line.
    ASSERT_FALSE(r.err.empty());
    // The first line break is also the last character, hence exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  for (const char* output : {"o1.png", "o2.png", "o3.png", "o4.png", "o5.png"})
    EXPECT_FALSE(std::filesystem::exists(work.file(output))) << output;
}

}  // namespace
}  // namespace kivo::testing
