// The pixel check of lossless mode: the same picture stored differently passes, any changed
// sample, size or frame fails.
#include <gtest/gtest.h>

#include "app/util/img/same_pixels.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

TEST(SamePixels, TellsTheSamePictureFromAChangedOne) {
  TempDir dir;
  const auto path = [&dir](const std::string& name) { return dir.file(name); };
  // Four colours: a palette holds them exactly.
  save(flat(8, 6, {200, 30, 40}), path("rgb.png"), Kind::Png);
  // Only the storage differs from rgb.png, so this must pass.
  save(flat(8, 6, {200, 30, 40}), path("palette.png"), Kind::PalettePng);
  // An alpha of 255 throughout changes nothing visible and counts as equal; 254 in translucent.png
  // does not.
  save(flat(8, 6, {200, 30, 40, 255}, VIPS_FORMAT_UCHAR), path("opaque-alpha.png"), Kind::Png);
  // Multiplying by 257 maps 8 bits onto 16 exactly: 255 becomes 65535 and 200 becomes 51400.
  save(flat(8, 6, {200 * 257, 30 * 257, 40 * 257}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16),
       path("16bit.png"), Kind::Png);
  // One step in one channel, 40 to 41, is the smallest possible change, so the check has no
  // tolerance.
  save(flat(8, 6, {200, 30, 41}), path("one-off.png"), Kind::Png);
  save(flat(8, 7, {200, 30, 40}), path("taller.png"), Kind::Png);
  save(flat(8, 6, {200, 30, 40, 254}, VIPS_FORMAT_UCHAR), path("translucent.png"), Kind::Png);
  saveAnimatedGif(8, 6, {{200, 30, 40}, {0, 0, 255}}, path("two-frames.gif"));
  // The first frame is the same, so a check that stopped after one frame would miss this.
  saveAnimatedGif(8, 6, {{200, 30, 40}, {0, 0, 254}}, path("second-frame-off.gif"));
  saveAnimatedGif(8, 6, {{200, 30, 40}, {0, 0, 255}}, path("two-frames-again.gif"));

  // An empty Error stands for a match, and every case is compared with rgb.png.
  const std::vector<std::pair<std::string, Error>> cases{
      {"rgb.png", {}},
      {"palette.png", {}},
      {"opaque-alpha.png", {}},
      {"16bit.png", {}},
      {"one-off.png", img::ErrPixelsDiffer},
      {"taller.png", img::ErrPixelsDiffer},
      {"translucent.png", img::ErrPixelsDiffer},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Error err = img::samePixels(path("rgb.png"), path(name));
    EXPECT_EQ(err.message(), want.message());
  }
  EXPECT_FALSE(img::samePixels(path("two-frames.gif"), path("two-frames-again.gif")));
  EXPECT_EQ(img::samePixels(path("two-frames.gif"), path("second-frame-off.gif")), img::ErrPixelsDiffer);
  // A file that cannot be read is reported as a decoding failure.
  EXPECT_NE(img::samePixels(path("rgb.png"), path("missing.png")).message().find("decode"),
            std::string::npos);
}

}  // namespace
}  // namespace kivo::testing
