// Image files made on the spot for the thumbnail and asset tests: libvips writes real PNG, JPEG
// and GIF files, and a few files are written byte by byte where the test needs exact control.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips.h>

#include "app/util/img/thumbnail.hpp"

namespace kivo::fixtures {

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

}  // namespace kivo::fixtures
