// A decoded JPEG: samples in the source's own colour model, plus what is carried over.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <string>
#include <vector>

#include <jpeglib.h>

namespace cjpegmod {

struct Marker {
  int code;          // JPEG_APP0 + n
  std::string data;  // payload, without marker and length
};

struct Raster {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;   // what the samples are in
  std::vector<JSAMPLE> samples;        // rows top to bottom, components interleaved
  std::vector<Marker> markers;         // EXIF/XMP (APP1) and ICC (APP2), in file order
  bool hasDensity = false;             // a JFIF header gave the pixel density
  UINT8 densityUnit = 0;
  UINT16 xDensity = 1;
  UINT16 yDensity = 1;
};

}  // namespace cjpegmod
