/*
 * Runs thumbnail making from end to end: pictures are built in memory, saved to a temporary
 * folder, read back through MakeThumbnail, and the result is held against the size rule, the
 * source pixels or a plain resampler written out here. Failures come back in the result's err, so
 * the tests check that before they touch out. libvips has to be started before any picture is
 * made, which the fixture does once for its suite. The last test repeats the work on several
 * threads and compares it with a serial run.
 */
#include "app/util/img/thumbnail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::img {
namespace {

using testing::Kind;

// GoogleTest builds a new fixture object for each test, so every test has its own dir_, and file
// names need to differ only within one test. That is why the loops below number their files.
class ThumbnailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initVips(); }

  // Returns the path so that the call can be nested in MakeThumbnail. The encoder follows kind,
  // not the name: files such as "case0" have no extension at all, and loading them has to go by
  // content.
  std::string saved(const Picture& picture, const std::string& name, Kind kind) {
    const std::string path = dir_.file(name);
    testing::save(picture, path, kind);
    return path;
  }
  // For files that no encoder would write, such as broken or mislabelled ones. The view carries
  // its length, so zero bytes inside the data are kept.
  std::string written(const std::string& name, std::string_view bytes) {
    const std::string path = dir_.file(name);
    testing::writeBytes(path, bytes);
    return path;
  }

  testing::TempDir dir_;
};

// The orientation libvips reads back from a saved file, so that a fixture that lost its tag
// cannot pass as upright.
int orientationIn(const std::string& path) {
  const Picture loaded = testing::load(path);
  int orientation = 0;
  // A type of 0 means that the field is absent. EXIF orientations run from 1 to 8, so returning 0
  // keeps a missing tag apart from 1, upright.
  if (vips_image_get_typeof(loaded.get(), VIPS_META_ORIENTATION) == 0) return 0;
  vips_image_get_int(loaded.get(), VIPS_META_ORIENTATION, &orientation);
  return orientation;
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  // The assertion leaves only this helper, not the calling test; it is here to keep the loop from
  // reading past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t b = 0; b < want.size(); ++b) EXPECT_NEAR(got[b], want[b], tolerance) << "band " << b;
}

TEST(ThumbnailSizeTest, FollowsTheIntegerRule) {
  struct Case {
    Size source, want;
  };
  // The longer side becomes 120 and the other is scaled by whole-number division, then raised to
  // at least 1. 130x121 gives 120 * 121 / 130 = 111, rounded down from 111.7, and 1000x7 gives 0,
  // raised to 1. Sizes that already fit, such as 100x80, stay as they are.
  const Case cases[] = {
      {{1000, 500}, {120, 60}}, {{500, 1000}, {60, 120}},   {{200, 150}, {120, 90}},
      {{150, 200}, {90, 120}},  {{130, 121}, {120, 111}},   {{121, 1}, {120, 1}},
      {{100, 1000}, {12, 120}}, {{1, 1000}, {1, 120}},      {{121, 121}, {120, 120}},
      {{120, 120}, {120, 120}}, {{1000, 7}, {120, 1}},      {{7, 1000}, {1, 120}},
      {{100, 80}, {100, 80}},   {{5120, 5120}, {120, 120}}, {{4000, 3000}, {120, 90}},
      {{1, 1}, {1, 1}},         {{241, 121}, {120, 60}},
  };
  for (const auto& c : cases) {
    const Size got = thumbnailSize(c.source);
    EXPECT_EQ(got, c.want) << c.source.width << "x" << c.source.height << " gave " << got.width << "x"
                           << got.height;
  }
}

TEST_F(ThumbnailTest, EveryFormatComesOutAtTheRuleSize) {
  struct Case {
    Kind kind;
    int width, height;
  };
  // JPEG sizes chosen so that shrink-on-load kicks in at each of its steps (8, 4, 2, none).
  const Case cases[] = {
      {Kind::Jpeg, 4000, 3000}, {Kind::Jpeg, 1000, 500}, {Kind::Jpeg, 500, 260},
      {Kind::Jpeg, 250, 130},   {Kind::Jpeg, 1000, 7},   {Kind::Jpeg, 1001, 1003},
      {Kind::Jpeg, 7, 1000},    {Kind::Png, 121, 121},   {Kind::Png, 3001, 1999},
      {Kind::Png, 1000, 7},     {Kind::Png, 1, 1000},    {Kind::Png, 130, 121},
      {Kind::Gif, 200, 150},    {Kind::Gif, 100, 1000},  {Kind::PalettePng, 500, 1000},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path =
        saved(testing::pattern(c.width, c.height, 3), "case" + std::to_string(n++), c.kind);
    auto thumb = MakeThumbnail(path);
    ASSERT_FALSE(thumb.err) << path << ": " << thumb.err.message();
    // The size must follow from the stored dimensions, not from what the JPEG loader hands over
    // after shrinking, which could differ by one. 1001x1003 must give 120 * 1001 / 1003 = 119 by
    // 120.
    const Size want = thumbnailSize({c.width, c.height});
    EXPECT_EQ(Size({thumb.out.width(), thumb.out.height()}), want)
        << c.width << "x" << c.height << " from " << path;
  }
}

// The limit itself is allowed: 5120x5120 still gives a thumbnail, while one more column or row
// does not. For 65535x65535 the product is 4,294,836,225; taken in a 32-bit int it would wrap to
// -131071 and slip under any limit.
TEST_F(ThumbnailTest, PixelLimitIsCheckedOnTheHeaderAlone) {
  struct Case {
    int width, height;
    bool completePixels;
    bool wantNoThumbnail;
  };
  // Over the limit the pixel data is broken on purpose: only a header-only check gives
  // ErrNoThumbnail there, and at the limit the same breakage shows the pixels are decoded.
  const Case cases[] = {
      {5120, 5120, true, false}, {5120, 5120, false, false},  {5121, 5120, false, true},
      {5120, 5121, false, true}, {65535, 65535, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = written("limit" + std::to_string(n++) + ".png",
                                     testing::pngBytes(c.width, c.height, c.completePixels));
    auto thumb = MakeThumbnail(path);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    if (c.wantNoThumbnail) {
      EXPECT_TRUE(thumb.err == ErrNoThumbnail);
      EXPECT_EQ(thumb.err.message(), "image should not produce thumbnail");
    } else if (c.completePixels) {
      ASSERT_FALSE(thumb.err) << thumb.err.message();
      EXPECT_EQ(Size({thumb.out.width(), thumb.out.height()}), Size({120, 120}));
    } else {
      // Broken pixels within the limit must fail as a decoding error. A caller that treats
      // ErrNoThumbnail as a normal answer would otherwise take a damaged file for one that is
      // merely too large.
      EXPECT_TRUE(thumb.err);
      EXPECT_FALSE(thumb.err == ErrNoThumbnail);
    }
  }
}

// Both sides are within 120, so nothing may be resampled. PNG loses nothing, which makes exact
// equality a fair demand, with and without alpha.
TEST_F(ThumbnailTest, ImageThatFitsComesBackPixelForPixel) {
  for (bool alpha : {false, true}) {
    const Picture source = testing::pattern(100, 80, 3, alpha);
    auto thumb = MakeThumbnail(saved(source, alpha ? "rgba.png" : "rgb.png", Kind::Png));
    ASSERT_FALSE(thumb.err) << thumb.err.message();
    EXPECT_EQ(thumb.out.bands(), source.bands());
    EXPECT_EQ(testing::pixels(thumb.out), testing::pixels(source));
  }
}

// The Mitchell-Netravali filter (B = C = 1/3) along one axis, written out plainly so that the
// thumbnail can be checked against it.
double mitchell(double x) {
  x = std::fabs(x);
  // The two pieces meet without a step: at x = 1 both give 1/18, and at x = 2 the second reaches
  // 0. Between 1 and 2 the curve dips below zero, so results can overshoot the range of the input.
  if (x <= 1) return (7 * x * x * x - 12 * x * x + 16.0 / 3) / 6;
  if (x <= 2) return (-(7.0 / 3) * x * x * x + 12 * x * x - 20 * x + 32.0 / 3) / 6;
  return 0;
}

// Resamples one axis of a one-band plane stored row by row. With alongRows each line is a row and
// its samples lie next to each other; without it each line is a column and its samples lie lines
// apart. The caller gets both axes by feeding the result of one call to another.
std::vector<double> resampleAxis(const std::vector<double>& in, int inLen, int outLen, int lines,
                                 bool alongRows) {
  const double s = static_cast<double>(inLen) / outLen;
  // The filter reaches 2 * s input pixels to each side once stretched, so four times the
  // rounded-up scale covers it. For 300 to 120, s is 2.5 and taps is 12.
  const int taps = 4 * static_cast<int>(std::ceil(s));
  std::vector<double> out(static_cast<size_t>(outLen) * lines);
  for (int line = 0; line < lines; ++line)
    for (int i = 0; i < outLen; ++i) {
      // Maps the middle of output pixel i to input coordinates; the halves are there because
      // pixels are centred between whole numbers. With s = 2.5, pixel 0 lands at 0.75, and its
      // taps run from -5 to 6.
      const double c = s * (i + 0.5) - 0.5;
      const int first = static_cast<int>(std::floor(c)) - taps / 2 + 1;
      double sum = 0, weights = 0;
      for (int j = first; j < first + taps; ++j) {
        // Taps outside the picture read the nearest edge pixel, so for output 0 above, positions
        // -5 to -1 all repeat pixel 0.
        const int at = std::clamp(j, 0, inLen - 1);
        // Dividing by s widens the filter with the reduction; without it most input pixels would
        // be skipped and the result would alias.
        const double w = mitchell((c - j) / s);
        sum += w * (alongRows ? in[static_cast<size_t>(line) * inLen + at]
                              : in[static_cast<size_t>(at) * lines + line]);
        // The sampled weights do not add up to a fixed value, so the sum is divided by them; a
        // flat area then keeps its level.
        weights += w;
      }
      (alongRows ? out[static_cast<size_t>(line) * outLen + i] : out[static_cast<size_t>(i) * lines + line]) =
          sum / weights;
    }
  return out;
}

TEST_F(ThumbnailTest, ResamplesWithTheMitchellFilter) {
  // Noise tells filters apart: a smooth ramp would come out the same under any of them.
  const int w = 300, h = 200;
  std::vector<std::uint8_t> noise(static_cast<size_t>(w) * h);
  std::uint32_t state = 12345;
  // Unsigned arithmetic wraps by definition, so the noise is the same on every run. The top byte
  // is taken because the low bits of such a generator repeat after a few steps.
  for (auto& v : noise) v = static_cast<std::uint8_t>((state = state * 1103515245 + 12345) >> 24);
  const Picture source(
      vips_image_new_from_memory_copy(noise.data(), noise.size(), w, h, 1, VIPS_FORMAT_UCHAR));
  auto thumb = MakeThumbnail(saved(source, "noise.png", Kind::Png));
  ASSERT_FALSE(thumb.err) << thumb.err.message();
  ASSERT_EQ(Size({thumb.out.width(), thumb.out.height()}), Size({120, 80}));

  std::vector<double> plane(noise.begin(), noise.end());
  // Rows go first, turning 300x200 into 120x200. The second call then sees 120 columns of 200
  // samples, which is why its lines argument is the new width.
  const auto rows = resampleAxis(plane, w, 120, h, true);
  const auto want = resampleAxis(rows, h, 80, 120, false);
  const auto got = testing::pixels(thumb.out);
  ASSERT_EQ(got.size(), want.size());
  // libvips rounds to 8 bits between its two passes, so a level or two of difference is expected;
  // another filter (Catmull-Rom, Lanczos, box) misses this noise by tens of levels.
  int worst = 0;
  double total = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // The filter's negative lobes can push a value below 0 or above 255, where 8-bit pixels stop,
    // so the expectation is clamped before it is rounded.
    const int expected = static_cast<int>(std::lround(std::clamp(want[i], 0.0, 255.0)));
    worst = std::max(worst, std::abs(expected - got[i]));
    total += std::abs(expected - got[i]);
  }
  // The two bounds catch different faults: the largest difference shows a single wrong pixel, for
  // instance at an edge, and the mean shows a small shift spread over the whole picture.
  EXPECT_LE(worst, 2) << "largest difference from the plain Mitchell resampler";
  EXPECT_LE(total / got.size(), 0.5) << "mean difference from the plain Mitchell resampler";
}

TEST_F(ThumbnailTest, AnimatedGifGivesItsFirstFrame) {
  const std::string path = dir_.file("anim.gif");
  // Each frame has its own colour, so a blend or a wrong frame would show. The size tells as well:
  // three frames stacked into one 200x300 picture would give 80x120, not 120x60.
  testing::saveAnimatedGif(200, 100, {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}}, path);
  auto thumb = MakeThumbnail(path);
  ASSERT_FALSE(thumb.err) << thumb.err.message();
  ASSERT_EQ(Size({thumb.out.width(), thumb.out.height()}), Size({120, 60}));
  for (auto [x, y] : {std::pair{0, 0}, {60, 30}, {119, 59}}) {
    auto px = testing::pixelAt(thumb.out, x, y);
    // The loaded GIF may carry an alpha band; only the colour is compared.
    px.resize(3);
    expectNear(px, {255, 0, 0}, 1);
  }
}

TEST_F(ThumbnailTest, OnlyPngJpegAndGifAreDecoded) {
  // Content decides, not the name: a BMP called .png and a WebP called .gif are refused, and an
  // empty file counts as an unknown format too. The WebP head needs its explicit length of 16,
  // since it has zero bytes inside.
  const std::string cases[][2] = {
      {"pic.bmp", testing::bmpBytes()},
      {"bmp-named.png", testing::bmpBytes()},
      {"text.png", "this is not a picture\n"},
      {"empty.jpg", ""},
      {"webp.gif", std::string("RIFF\x10\0\0\0WEBPVP8L", 16)},
  };
  for (const auto& [name, bytes] : cases) {
    const std::string path = written(name, bytes);
    auto thumb = MakeThumbnail(path);
    EXPECT_TRUE(thumb.err == ErrUnknownFormat) << name << ": " << thumb.err.message();
    EXPECT_EQ(thumb.err.message(), "image: unknown format");
    EXPECT_TRUE(readDecodeConfig(path).err == ErrUnknownFormat) << name;
  }
}

TEST_F(ThumbnailTest, MissingFileGivesTheOpenError) {
  const std::string path = dir_.file("gone.png");
  // The whole text is compared, so it must keep this shape: the operation, the path, then the
  // system's own words for the error.
  const std::string want = "open " + path + ": No such file or directory";
  EXPECT_EQ(MakeThumbnail(path).err.message(), want);
  EXPECT_EQ(readDecodeConfig(path).err.message(), want);
}

TEST_F(ThumbnailTest, ReadDecodeConfigReadsTheHeader) {
  struct Case {
    Picture picture;
    Kind kind;
    const char* format;
    const char* colorModel;
  };
  // The colour models are libvips's own short names for its interpretations. The header keeps what
  // the file holds, so 16-bit and CMYK sources are not reported as sRGB.
  Case cases[] = {
      {testing::pattern(640, 480, 3), Kind::Jpeg, "jpeg", "srgb"},
      {testing::pattern(33, 17, 1), Kind::Png, "png", "b-w"},
      {testing::pattern(300, 20, 3, false, VIPS_FORMAT_USHORT), Kind::Png, "png", "rgb16"},
      {testing::pattern(64, 48, 3), Kind::Gif, "gif", "srgb"},
      {testing::flat(50, 40, {0, 255, 255, 0}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK), Kind::Jpeg,
       "jpeg", "cmyk"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto header = readDecodeConfig(saved(c.picture, "hdr" + std::to_string(n++), c.kind));
    ASSERT_FALSE(header.err) << header.err.message();
    EXPECT_EQ(header.format, c.format);
    EXPECT_EQ(header.config.width, c.picture.width());
    EXPECT_EQ(header.config.height, c.picture.height());
    EXPECT_EQ(header.config.colorModel, c.colorModel) << c.format;
  }
}

TEST_F(ThumbnailTest, PngBytesDecodeBackToTheSamePicture) {
  auto thumb = MakeThumbnail(saved(testing::pattern(640, 480, 3, true), "src.png", Kind::Png));
  ASSERT_FALSE(thumb.err) << thumb.err.message();
  auto bytes = PNGImageToBytes(thumb.out);
  ASSERT_FALSE(bytes.err) << bytes.err.message();
  ASSERT_GT(bytes.out.size(), 8u);
  EXPECT_EQ(bytes.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const Picture back = testing::loadBuffer(bytes.out);
  EXPECT_EQ(Size({back.width(), back.height()}), Size({120, 90}));
  // PNG loses nothing, so every band must survive the round trip unchanged, alpha included.
  EXPECT_EQ(testing::pixels(back), testing::pixels(thumb.out));
}

// Sources large enough that PNGs go through block averaging before the Mitchell pass.
TEST_F(ThumbnailTest, EverySourceKindLooksRight) {
  struct Case {
    const char* name;
    Picture picture;
    Kind kind;
    int wantBands;
    std::vector<double> wantCentre;
    double tolerance;
  };
  // Sixteen-bit sources must keep their range: 40000 stays 40000 and is not cut to 8 bits. CMYK
  // comes out with three bands instead of four; full magenta and yellow ink make a red whose exact
  // shade depends on the conversion, hence the wide tolerance of 40.
  Case cases[] = {
      {"grey",
       testing::flat(1000, 700, {128}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W),
       Kind::Png,
       1,
       {128},
       0},
      {"grey16",
       testing::flat(800, 600, {40000}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_GREY16),
       Kind::Png,
       1,
       {40000},
       0},
      {"rgb16",
       testing::flat(400, 200, {1000, 30000, 65000}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16),
       Kind::Png,
       3,
       {1000, 30000, 65000},
       0},
      {"palette", testing::flat(900, 900, {10, 200, 60}), Kind::PalettePng, 3, {10, 200, 60}, 2},
      {"cmyk",
       testing::flat(400, 300, {0, 255, 255, 0}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK),
       Kind::Jpeg,
       3,
       {230, 30, 40},
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto thumb = MakeThumbnail(saved(c.picture, c.name, c.kind));
    ASSERT_FALSE(thumb.err) << thumb.err.message();
    EXPECT_EQ(thumb.out.bands(), c.wantBands);
    EXPECT_EQ(Size({thumb.out.width(), thumb.out.height()}),
              thumbnailSize({c.picture.width(), c.picture.height()}));
    expectNear(testing::pixelAt(thumb.out, thumb.out.width() / 2, thumb.out.height() / 2), c.wantCentre,
               c.tolerance);
  }
}

TEST_F(ThumbnailTest, TransparentPixelsDoNotBleedIntoVisibleOnes) {
  // White where opaque, black where fully transparent: resampled naively, the visible edge
  // would turn grey.
  struct Case {
    const char* name;
    std::vector<double> opaque, clear;
  };
  // Mixing the two halves equally without regard to alpha would give a grey near 127, far from the
  // 254 demanded below.
  const Case cases[] = {{"ga", {255, 255}, {0, 0}}, {"rgba", {255, 255, 255, 255}, {0, 0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto interpretation = c.opaque.size() == 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    const Picture left = testing::flat(450, 900, c.opaque, VIPS_FORMAT_UCHAR, interpretation);
    const Picture right = testing::flat(450, 900, c.clear, VIPS_FORMAT_UCHAR, interpretation);
    VipsImage* joined = nullptr;
    // The joined picture is 900x900 and shrinks by 7.5 to 120x120, so the seam at column 450 falls
    // at x = 60.
    ASSERT_EQ(vips_join(left.get(), right.get(), &joined, VIPS_DIRECTION_HORIZONTAL, nullptr), 0);
    const Picture source(joined);
    auto thumb = MakeThumbnail(saved(source, std::string(c.name) + ".png", Kind::Png));
    ASSERT_FALSE(thumb.err) << thumb.err.message();
    ASSERT_EQ(thumb.out.bands(), static_cast<int>(c.opaque.size()));
    const int alphaBand = thumb.out.bands() - 1;
    int partlyVisible = 0;
    for (int x = 0; x < thumb.out.width(); ++x) {
      const auto px = testing::pixelAt(thumb.out, x, 60);
      // A fully transparent pixel shows no colour, so its colour values are free and are not
      // checked.
      if (px[alphaBand] == 0) continue;
      if (px[alphaBand] < 255) ++partlyVisible;
      for (int b = 0; b < alphaBand; ++b) EXPECT_GE(px[b], 254) << "x=" << x;
    }
    // Without this count the colour check would also pass on a hard edge, where no pixel mixes
    // both halves and nothing is put to the test.
    EXPECT_GT(partlyVisible, 0) << "the edge should be soft";
    EXPECT_EQ(testing::pixelAt(thumb.out, 119, 60)[alphaBand], 0);
  }
}

// Red on the stored left half, blue on the right, tagged with an EXIF orientation.
Picture halvesWithOrientation(int width, int height, int orientation) {
  const Picture red = testing::flat(width / 2, height, {255, 0, 0});
  // Takes what the first half leaves, so an odd width still adds up: 7 gives 3 + 4.
  const Picture blue = testing::flat(width - width / 2, height, {0, 0, 255});
  VipsImage* joined = nullptr;
  // EXPECT is used here because ASSERT returns without a value, which a function that returns a
  // Picture cannot do.
  EXPECT_EQ(vips_join(red.get(), blue.get(), &joined, VIPS_DIRECTION_HORIZONTAL, nullptr), 0);
  const Picture halves(joined);
  VipsImage* tagged = nullptr;
  // libvips images may be shared, so metadata is set on a copy of its own and not on the joined
  // image.
  EXPECT_EQ(vips_copy(halves.get(), &tagged, nullptr), 0);
  vips_image_set_int(tagged, VIPS_META_ORIENTATION, orientation);
  return Picture(tagged);
}

TEST_F(ThumbnailTest, HonoursTheExifOrientation) {
  struct Case {
    int width, height, orientation;
    // The size as shown, so orientations 6 and 8 swap the sides before the size rule applies:
    // 4000x3000 is shown as 3000x4000 and gives 90x120. The 120x60 picture already fits, yet it
    // must still be turned.
    Size want;
    // Where the stored left (red) half ends up when shown.
    int redX, redY, blueX, blueY;
  };
  // 6: turned a quarter clockwise to be shown, the stored left edge at the top; 8: the other way;
  // 3: upside down; 1: as stored.
  const Case cases[] = {
      {120, 60, 6, {60, 120}, 30, 10, 30, 110},   {1000, 500, 6, {60, 120}, 30, 10, 30, 110},
      {1000, 500, 8, {60, 120}, 30, 110, 30, 10}, {1000, 500, 3, {120, 60}, 110, 30, 10, 30},
      {1000, 500, 1, {120, 60}, 10, 30, 110, 30}, {4000, 3000, 6, {90, 120}, 45, 10, 45, 110},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " orientation " +
                 std::to_string(c.orientation));
    const std::string path = saved(halvesWithOrientation(c.width, c.height, c.orientation),
                                   "turned" + std::to_string(n++) + ".jpg", Kind::Jpeg);
    ASSERT_EQ(orientationIn(path), c.orientation);
    auto thumb = MakeThumbnail(path);
    ASSERT_FALSE(thumb.err) << thumb.err.message();
    EXPECT_EQ(Size({thumb.out.width(), thumb.out.height()}), c.want);
    // The sample points lie well away from the seam, where the colours mix, and the tolerance
    // leaves room for JPEG loss.
    expectNear(testing::pixelAt(thumb.out, c.redX, c.redY), {255, 0, 0}, 40);
    expectNear(testing::pixelAt(thumb.out, c.blueX, c.blueY), {0, 0, 255}, 40);
  }
}

TEST_F(ThumbnailTest, ManyThreadsAtOnceGiveTheSameBytes) {
  const std::vector<std::string> paths = {
      saved(testing::pattern(1600, 1200, 3), "a.jpg", Kind::Jpeg),
      saved(testing::pattern(800, 600, 3, true), "b.png", Kind::Png),
      saved(testing::pattern(400, 300, 3), "c.gif", Kind::Gif),
      saved(testing::pattern(500, 200, 1), "d.png", Kind::Png),
  };
  // Errors come back as text in place of the bytes, so the threads need no assertions of their own
  // and one string comparison covers both outcomes.
  auto thumbnailBytes = [](const std::string& path) {
    auto thumb = MakeThumbnail(path);
    if (thumb.err) return "error: " + thumb.err.message();
    auto bytes = PNGImageToBytes(thumb.out);
    return bytes.err ? "error: " + bytes.err.message() : bytes.out;
  };
  std::vector<std::string> serial;
  for (const auto& p : paths) serial.push_back(thumbnailBytes(p));
  // If the serial run failed, equal error texts from all threads would pass for success. PNG data
  // starts with the byte 0x89, so it can never begin with "error".
  for (const auto& s : serial) ASSERT_EQ(s.rfind("error", 0), std::string::npos) << s;

  constexpr int kThreads = 6;
  // Sized before the threads start: each one appends only to its own element and the outer vector
  // never moves, so no lock is needed.
  std::vector<std::vector<std::string>> results(kThreads);
  std::latch start(kThreads);
  {
    // The threads join when this block ends, before the results are read below. The latch and the
    // results are declared outside it, so they outlive the threads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Holds every thread until all six have arrived, so that the calls really overlap.
        start.arrive_and_wait();
        // Thread t starts at file t modulo 4, so different formats are decoded side by side, while
        // threads 4 and 5 start on the same files as 0 and 1.
        for (size_t i = 0; i < paths.size(); ++i)
          results[t].push_back(thumbnailBytes(paths[(i + t) % paths.size()]));
      });
  }
  // Undoes the shift: for thread 5, result 2 belongs to file (2 + 5) % 4 = 3, which is d.png.
  for (int t = 0; t < kThreads; ++t)
    for (size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(results[t][i], serial[(i + t) % paths.size()]) << "thread " << t << " file " << i;
}

}  // namespace
}  // namespace kivo::img
