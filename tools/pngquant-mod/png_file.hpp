// PNG in and out through libpng. Any PNG is read as 8-bit RGBA, together with the chunks that say
// how its colours are meant and what the camera recorded, copied byte for byte: libpng neither
// checks nor drops them (a profile libpng dislikes is still the user's). An indexed PNG is
// written with those chunks back in place.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pngquantmod {

struct Chunk {
  std::string name;  // four letters, e.g. "iCCP"
  std::string data;
  bool afterImage = false;  // stood after the image data in the source
};

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<unsigned char> pixels;  // rows top to bottom, 4 bytes a pixel
  std::vector<Chunk> chunks;          // the kept chunks, in file order
};

struct IndexedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<std::array<unsigned char, 4>> palette;  // RGBA, at most 256 entries
  std::vector<unsigned char> indices;                 // rows top to bottom, 1 byte a pixel
};

// The chunks carried over: colour space (iCCP, sRGB, gAMA, cHRM), EXIF (eXIf) and pixel density
// (pHYs). Everything else that describes the source's own encoding (sBIT, bKGD, hIST...) would be
// wrong for a palette image, and text chunks are left behind as pngquant does.
inline constexpr std::array<std::string_view, 6> kKeptChunks{"iCCP", "sRGB", "gAMA", "cHRM", "eXIf", "pHYs"};

// False with the reason in error for anything that is not a complete, valid PNG.
bool readPng(std::string_view file, RgbaImage& image, std::string& error);

// Encodes image with the given chunks into png. False with the reason in error.
bool writePng(const IndexedImage& image, const std::vector<Chunk>& chunks, std::string& png,
              std::string& error);

}  // namespace pngquantmod
