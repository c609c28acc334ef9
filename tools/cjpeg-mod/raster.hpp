// A decoded JPEG: samples in the source's own colour model, plus what is carried over. Free of
// any jpeglib.h: the decoder (Debian's libjpeg-turbo) and the encoder (mozjpeg) each have their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cjpegmod {

struct Marker {
  int code;          // JPEG_APP0 + n
  std::string data;  // payload, without marker and length
};

// The J_COLOR_SPACE values the samples can be in; both libraries number them alike.
enum class SampleSpace : int { Grey = 1, Rgb = 2, YCbCr = 3, Cmyk = 4 };

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  SampleSpace space = SampleSpace::Rgb;
  std::vector<unsigned char> samples;  // rows top to bottom, components interleaved
  std::vector<Marker> markers;         // EXIF/XMP (APP1) and ICC (APP2), in file order
  bool hasDensity = false;             // a JFIF header gave the pixel density
  std::uint8_t densityUnit = 0;
  std::uint16_t xDensity = 1;
  std::uint16_t yDensity = 1;
};

}  // namespace cjpegmod
