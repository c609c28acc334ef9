// The one maker of test pictures: deterministic images written as real PNG, JPEG and GIF files
// by libvips (photo-like or flat, 8 or 16 bits, with alpha, profiles or frames), a few files
// written byte by byte where a test needs exact control, and full decodes to check what a tool
// or the thumbnail maker produced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips.h>

#include "app/util/img/thumbnail.hpp"

namespace kivo::testing {

// Raw 8-bit samples, row by row, for the pictures the image-tool tests write.
struct Raster {
  int width = 0;
  int height = 0;
  int bands = 3;  // 1 grey, 3 RGB, 4 CMYK
  std::vector<std::uint8_t> samples;
};

// Smooth gradients under a fine texture: behaves like a photograph for lossy coders.
// phase shifts the pattern, so that frames of an animation differ.
Raster photo(int width, int height, int bands = 3, int phase = 0);

// Blocks of a few solid colours: a screenshot or a drawing.
Raster flatColours(int width, int height);

void savePng(const Raster& raster, const std::string& path, int compression = 6);
// A PNG carrying an iCCP chunk (libvips' built-in sRGB profile).
void savePngWithProfile(const Raster& raster, const std::string& path);
// Chroma at full resolution (4:4:4), or halved both ways (4:2:0) as cameras and phones write it.
void saveJpeg(const Raster& raster, const std::string& path, int quality = 95, bool halveChroma = false);
// The frames, all of one size, as the pages of one looping animated GIF.
void saveAnimatedGif(const std::vector<Raster>& frames, const std::string& path);

// The PNG file bytes with one more chunk right after IHDR.
std::string withChunkAfterHeader(const std::string& png, const std::string& type, const std::string& data);

struct Decoded {
  bool ok = false;
  std::string error;   // libvips' message when not ok
  std::string loader;  // e.g. "pngload", "jpegload", "gifload", "webpload"
  int width = 0;
  int height = 0;  // of one page
  int bands = 0;
  int pages = 0;
};

// Reads and decodes every pixel of every page; any damage makes it fail.
Decoded decodeFully(const std::string& path);

// libvips pictures for the thumbnail, asset and format tests.
// A smooth, deterministic pattern with a different ramp in each band; alpha, when asked for, is
// opaque on the left half and fully transparent on the right.
img::Picture pattern(int width, int height, int colourBands, bool alpha = false,
                     VipsBandFormat format = VIPS_FORMAT_UCHAR);

// One colour everywhere, e.g. flat(4, 4, {255, 0, 0}).
img::Picture flat(int width, int height, const std::vector<double>& pixel,
                  VipsBandFormat format = VIPS_FORMAT_UCHAR,
                  VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB);

enum class Kind { Png, PalettePng, Jpeg, Gif };
void save(const img::Picture& picture, const std::string& path, Kind kind);

// An animated GIF with one flat-coloured frame per colour.
void saveAnimatedGif(int width, int height, const std::vector<std::vector<double>>& frameColours,
                     const std::string& path);

// A grey PNG written by hand. With complete pixels it decodes; otherwise its IDAT holds a few
// bytes only, so that only the header can be read.
std::string pngBytes(int width, int height, bool completePixels);

// A 2 x 2 24-bit BMP.
std::string bmpBytes();

// The decoded pixels of a file or a picture, row by row, to compare images exactly.
img::Picture load(const std::string& path);
img::Picture loadBuffer(std::string_view bytes);
std::vector<std::uint8_t> pixels(const img::Picture& picture);

// The pixel at (x, y), one value per band.
std::vector<double> pixelAt(const img::Picture& picture, int x, int y);

}  // namespace kivo::testing
