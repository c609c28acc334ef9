// Deterministic pictures for the image-tool tests, written as real files by libvips, and a full
// decode to check what a tool produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::testing {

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
void saveJpeg(const Raster& raster, const std::string& path, int quality = 95);
// The frames, all of one size, as the pages of one looping animated GIF.
void saveAnimatedGif(const std::vector<Raster>& frames, const std::string& path);

// The PNG file bytes with one more chunk right after IHDR.
std::string withChunkAfterHeader(const std::string& png, const std::string& type,
                                 const std::string& data);

struct Decoded {
  bool ok = false;
  std::string error;  // libvips' message when not ok
  std::string loader; // e.g. "pngload", "jpegload", "gifload", "webpload"
  int width = 0;
  int height = 0;     // of one page
  int bands = 0;
  int pages = 0;
};

// Reads and decodes every pixel of every page; any damage makes it fail.
Decoded decodeFully(const std::string& path);

}  // namespace kivo::testing
