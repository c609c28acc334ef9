// A JPEG decoded to its last row by libjpeg itself, where every warning counts: damaged entropy
// data is only a warning to libjpeg (it paints the rest grey), and libvips lets some of those pass.
#pragma once

#include "app/util/error.hpp"

namespace kivo::img {

// Reads the whole JPEG from the descriptor (from its start); an error names the first complaint.
Error decodeJpegStrictly(int fd);

// What decoding a lossless result beside its original found.
struct JpegComparison {
  Error result;    // the result's first complaint, or ErrPixelsDiffer when a row differs
  Error original;  // why the original could not be decoded
};

// The same strict decoding of a lossless result, with the original decoded beside it row by row
// by the same decoder (the original's own warnings let pass: the transcoder copied what it read).
// One decoding of each file proves both that the result is whole and that it shows the original.
JpegComparison decodeJpegStrictlyAs(int resultFd, int originalFd);

}  // namespace kivo::img
