// Where a compression puts its result, and the names of an image's files in the cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/task/cache_names.hpp"
#include "app/task/image_paths.hpp"

namespace kivo::task {
namespace {

TEST(PathRules, OutputPathAndReplacing) {
  struct Case {
    std::string path, outputDir, format;
    std::string output;
    // Replacing is about the folder, not the name: "/p/a.png.webp" written beside "/p/a.png"
    // counts. A different format needs both a WebP conversion and the source's own folder, so the
    // same conversion into "/out/" is false.
    bool replacing, differentFormat;
  };
  // An empty folder means the image's own, and a conversion adds ".webp" after the old extension
  // instead of taking its place.
  const std::vector<Case> cases{
      {"/p/a.png", "", "", "/p/a.png", true, false},
      {"/p/a.png", "", "webp_lossy", "/p/a.png.webp", true, true},
      {"/p/a.png", "", "webp_lossless", "/p/a.png.webp", true, true},
      {"/p/a.png", "", "webp", "/p/a.png", true, false},  // no conversion: the recipe refuses it
      {"/p/a.png", "/p/", "", "/p/a.png", true, false},   // the image's own folder, spelt otherwise
      {"/p/a.png", "/p/./", "webp_lossy", "/p/a.png.webp", true, true},
      {"/p//a.png", "/p", "", "/p/a.png", true, false},  // compared once cleaned
      {"/p/q/../a.png", "/p", "", "/p/a.png", true, false},
      {"/p/a.png", "/out", "", "/out/a.png", false, false},
      {"/p/a.png", "/out/", "webp_lossy", "/out/a.png.webp", false, false},
      {"/p/a.png", "/p/sub", "", "/p/sub/a.png", false, false},
      {"a.png", ".", "", "a.png", true, false},
      {"a.png", "", "", "a.png", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.outputDir + " | " + c.format);
    const Option option{c.outputDir, c.format};
    EXPECT_EQ(outputPathFor(c.path, option), c.output);
    EXPECT_EQ(isReplacing(c.path, option), c.replacing);
    EXPECT_EQ(isReplacingWithDifferentFormat(c.path, option), c.differentFormat);
  }
}

TEST(CacheNames, UrlSafeBase64OfThePath) {
  EXPECT_EQ(cacheName("/p/a.png"), "L3AvYS5wbmc=");
  // The 16 bits split into 62, 63 and, after two zero bits of padding, 60, which gives '-', '_'
  // and '8'.
  EXPECT_EQ(base64Url("\xfb\xff"), "-_8=");  // "+/8=" in the standard alphabet
  // The path is encoded as spelt, so two spellings of one file get two names.
  EXPECT_NE(cacheName("/p/a.png"), cacheName("/p//a.png"));
  EXPECT_EQ(cacheName("/p/a.png"), cacheName(std::string("/p/a.png")));
}

TEST(CacheNames, OverlongNamesBecomeTheHashOfThePath) {
  // Three bytes become four characters: 189 / 3 * 4 = 252, and byte 190 opens another group,
  // padded to 256.
  const std::string fits = "/" + std::string(188, 'a');     // 189 bytes: 252 base64 characters
  const std::string tooLong = "/" + std::string(189, 'a');  // 190 bytes: 256
  EXPECT_EQ(cacheName(fits), base64Url(fits));
  EXPECT_EQ(cacheName(fits).size(), 252u);
  // The tilde is not in the base64 alphabet, so a hashed name can never equal an encoded one.
  EXPECT_EQ(cacheName(tooLong), "~79ed9ce9284238387927c2975c86e850792a098438c6607b2cf734ba1b205463");
  EXPECT_NE(cacheName(tooLong + "b"), cacheName(tooLong));
  EXPECT_LE(cacheName(std::string(4096, 'x')).size(), kMaxNameBytes);
}

}  // namespace
}  // namespace kivo::task
