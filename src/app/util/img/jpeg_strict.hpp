// A JPEG decoded to its last row by libjpeg itself, where every warning counts: damaged entropy
// data is only a warning to libjpeg (it paints the rest grey), and libvips lets some of those pass.
#pragma once

#include "app/util/error.hpp"

namespace kivo::img {

// Reads the whole JPEG from the descriptor (from its start); an error names the first complaint.
Error decodeJpegStrictly(int fd);

// What decoding a lossless result beside its original found.
struct JpegComparison {
  Error result;          // the result's first complaint
  Error original;        // why the original could not be decoded
  bool differs = false;  // both decoded, to other pixels
};

// The same strict reading of a lossless result, beside its original: differs unless both
// hold the same coefficients under the same tables, sampling and colour model, which makes every
// decoder show the same pixels. Coefficients rather than pixels: a transcoder's result is checked
// at the level it works at, and the entropy decoding (most of a decode's time) is all it costs.
// The original's warnings are let pass: the transcoder copied what it read. Both pictures'
// coefficients are held at once (a progressive result is held whole by any decoder anyway).
JpegComparison decodeJpegStrictlyAs(int resultFd, int originalFd);

}  // namespace kivo::img
