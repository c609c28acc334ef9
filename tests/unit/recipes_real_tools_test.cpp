// Each recipe with the project's real tool folder on small generated pictures: the destination
// must hold a valid, smaller picture of the right format.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/util.hpp"
#include "support/build_paths.hpp"
#include "support/fake_tools.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

using namespace std::string_literals;

// Throws when the file does not exist, so a result that was never written fails the test instead
// of counting as size 0.
uintmax_t sizeOf(const std::string& path) { return std::filesystem::file_size(path); }

// Shared ground for the recipe tests: a folder and a tool directory setting for each test, and
// helpers that compare a result with its source by decoding both.
class RealToolsTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite, so a tool that was not built is reported by name and
  // not as a string of failing recipes.
  static void SetUpTestSuite() {
    for (const char* name :
         {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"})
      ASSERT_TRUE(std::filesystem::exists(toolsDir() + "/" + name))
          << name << " is missing from " << toolsDir() << " (build kivo_tool_dir)";
  }

  TempDir work;
  // Built before each test body and destroyed after it, so the setting spans every recipe call in
  // the test.
  ScopedBinDir bin{toolsDir()};

  // The result must decode completely, be of the given loader and size, and be smaller.
  void expectSmallerPicture(const std::string& source, const std::string& result, const std::string& loader,
                            int pages = 1) {
    // Both files are decoded, since a broken source would make the comparison worthless. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    Decoded before = decodeFully(source);
    Decoded after = decodeFully(result);
    ASSERT_TRUE(before.ok) << before.error;
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.loader, loader);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    // The page count is compared with the caller's number, not with the source, so an animated
    // picture needs its frame count passed in.
    EXPECT_EQ(after.pages, pages);
    EXPECT_LT(sizeOf(result), sizeOf(source));
  }

  // In-place variant of expectSmallerPicture, against the source's former bytes.
  void expectSmallerPictureThan(const std::string& formerBytes, const std::string& result) {
    // The recipe has overwritten the source by now, so its old bytes are written to a file of
    // their own to be decoded and measured. Each call replaces former.png.
    writeBytes(work.file("former.png"), formerBytes);
    expectSmallerPicture(work.file("former.png"), result, "pngload");
  }

  // Writes the picture afresh on each call and returns its path, so a test that compresses it in
  // place can get the original back by calling again.
  std::string plainPng() {
    savePng(photo(160, 120), work.file("photo.png"));
    return work.file("photo.png");
  }
};

// The sources differ in whether PNGExistColorProfile finds a colour chunk, and both kinds must
// come out as smaller PNGs of the same size.
TEST_F(RealToolsTest, PngRecipeShrinksPngsWithAndWithoutColourChunks) {
  const std::string plain = plainPng();
  savePng(flatColours(200, 150), work.file("flat.png"));
  savePngWithProfile(photo(160, 120), work.file("iccp.png"));
  const std::string bytes = readBytes(plain);
  writeBytes(work.file("gama.png"), withChunkAfterHeader(bytes, "gAMA", "\0\0\xb1\x8f"s));
  writeBytes(work.file("srgb.png"), withChunkAfterHeader(bytes, "sRGB", "\0"s));
  struct Case {
    std::string source;
    bool colourChunk;
  };
  const std::vector<Case> cases{{plain, false},
                                {work.file("flat.png"), false},
                                {work.file("gama.png"), true},
                                {work.file("srgb.png"), true},
                                {work.file("iccp.png"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Checks the input first: if the chunk had not been inserted properly, the case would silently
    // test the other kind.
    ASSERT_EQ(img::PNGExistColorProfile(readBytes(c.source)), c.colourChunk);
    const std::string out = c.source + ".out.png";
    Result<std::string> r = img::CompressPng(c.source, out);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(img::DetectFileFormat(out), "png");
    expectSmallerPicture(c.source, out, "pngload");
  }
}

TEST_F(RealToolsTest, PngRecipeKeepsColourAndExifChunks) {
  savePngWithProfile(photo(160, 120), work.file("profile.png"));
  const std::string exif = "MM\0*\0\0\0\x08\0\0"s;
  const std::string chrm(32, '\x07');
  writeBytes(work.file("colour.png"),
             withChunkAfterHeader(withChunkAfterHeader(readBytes(work.file("profile.png")), "cHRM", chrm),
                                  "eXIf", exif));
  writeBytes(work.file("exif.png"), withChunkAfterHeader(readBytes(plainPng()), "eXIf", exif));
  // Each chunk of the source that a result keeps, with its data, in order.
  auto kept = [](const std::string& png) {
    std::vector<std::string> found;
    for (size_t at = 8; at < png.size();) {
      // The same walk as a PNG reader makes: parse at the current offset, then advance by the full
      // record length. It ends at the first chunk that does not parse.
      Result<img::PNGChunk> c = img::ParsePNGChunk(std::string_view(png).substr(at));
      if (c.err) break;
      if (util::StringInSlice(c.out.TypeName(), img::keptChunkFields))
        found.push_back(c.out.TypeName() + ":" + c.out.Data());
      at += c.out.Length();
    }
    return found;
  };
  for (const char* name : {"colour.png", "exif.png"}) {
    SCOPED_TRACE(name);
    const std::string source = work.file(name);
    // Taken before the call, as source and destination are the same file.
    const std::string before = readBytes(source);
    // The comparison at the end would also hold for two empty lists, so the source must have
    // something to keep.
    ASSERT_FALSE(kept(before).empty());
    ASSERT_FALSE(img::CompressPng(source, source).err);
    expectSmallerPictureThan(before, source);
    EXPECT_EQ(kept(readBytes(source)), kept(before));
  }
}

TEST_F(RealToolsTest, PngRecipeWorksInPlace) {
  const std::string plain = plainPng();
  // The copy is the reference for size and dimensions once the recipe has replaced the original.
  writeBytes(work.file("original.png"), readBytes(plain));
  ASSERT_FALSE(img::CompressPng(plain, plain).err);
  expectSmallerPicture(work.file("original.png"), plain, "pngload");
}

TEST_F(RealToolsTest, JpegRecipeShrinksAJpeg) {
  saveJpeg(photo(200, 150), work.file("photo.jpg"), 95);
  const std::string out = work.file("out.jpg");
  // 1 << 20 is 1048576 bytes, far more than the compressed picture needs.
  writeBytes(out, std::string(1 << 20, 'x'));  // an older, longer file must leave no tail
  Result<std::string> r = img::Cjpeg(work.file("photo.jpg"), out);
  ASSERT_FALSE(r.err) << r.err.message();
  // The encoder writes into the file itself; what was there before leaves no tail after the end mark.
  const std::string written = readBytes(out);
  // Guards the subtraction below, which would wrap for a shorter file.
  ASSERT_GE(written.size(), 2u);
  // FF D9 is the JPEG end-of-image marker, so any leftover x behind it would show here.
  EXPECT_EQ(written.substr(written.size() - 2), "\xFF\xD9");
  EXPECT_EQ(img::DetectFileFormat(out), "jpg");
  expectSmallerPicture(work.file("photo.jpg"), out, "jpegload");
}

TEST_F(RealToolsTest, GifRecipeShrinksAnAnimatedGif) {
  std::vector<Raster> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(photo(96, 72, 3, i));
  saveAnimatedGif(frames, work.file("anim.gif"));
  // Makes sure the source really has four frames before the recipe is judged by them.
  ASSERT_EQ(decodeFully(work.file("anim.gif")).pages, 4);
  const std::string out = work.file("out.gif");
  Result<std::string> r = img::Gifsicle(work.file("anim.gif"), out);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(img::DetectFileFormat(out), "gif");
  // With 4 as the page count, a result that got smaller by dropping frames fails.
  expectSmallerPicture(work.file("anim.gif"), out, "gifload", 4);
}

// PNG and GIF run in both modes, JPEG only in the lossy one. The animation has to keep its three
// frames either way.
TEST_F(RealToolsTest, WebpRecipeConvertsEachFormat) {
  const std::string png = plainPng();
  saveJpeg(photo(200, 150), work.file("photo.jpg"), 95);
  std::vector<Raster> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(photo(96, 72, 3, i));
  saveAnimatedGif(frames, work.file("anim.gif"));
  struct Case {
    std::string source;
    bool lossless;
    int pages;
  };
  const std::vector<Case> cases{{png, false, 1},
                                {png, true, 1},
                                {work.file("photo.jpg"), false, 1},
                                {work.file("anim.gif"), false, 3},
                                {work.file("anim.gif"), true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + (c.lossless ? " lossless" : " lossy"));
    // The mode is part of the name, so the two results of one source do not overwrite each other.
    const std::string out = c.source + (c.lossless ? ".lossless.webp" : ".lossy.webp");
    Result<std::string> r = img::CompressWebp(c.source, out, c.lossless);
    ASSERT_FALSE(r.err) << r.err.message();
    // A WebP file is a RIFF container: bytes 0 to 3 are the tag, 4 to 7 a size that varies, and 8
    // to 11 the form name.
    const std::string head = readBytes(out).substr(0, 12);
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(head.substr(8, 4), "WEBP");
    expectSmallerPicture(c.source, out, "webpload", c.pages);
  }
}

}  // namespace
}  // namespace kivo::testing
