// What a tool's result must be before it may take an original's place: a tool's exit status
// proves nothing (an optimiser fed a cut-short GIF exits 0 and writes nothing). A result counts
// only when it is not empty, decodes completely as the format it claims, and has the original's
// picture size (a GIF also its frame count; a WebP conversion the size of its first frame).
#pragma once

#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::img {

inline constexpr std::string_view kWebp = "webp";

// The outline of a picture as its header gives it, without decoding pixels.
struct Shape {
  std::string format;  // "png", "jpg", "gif" or "webp", by the file's leading bytes
  int width = 0;
  int height = 0;  // of one frame
  int frames = 1;
};

// The outline of an original; an error when its header cannot be read.
Result<Shape> readShape(const std::string& path);

// Decodes every pixel of every frame of the result and checks it against the original's
// outline; format is the format the result must be ("webp" for a conversion, else the
// original's own). The error says what is wrong with it, e.g. "the tool's result is not a valid
// image: gifload: no frames in GIF".
Error checkResult(const std::string& result, const Shape& original, std::string_view format);

// The check of a lossless result in the original's own format: as checkResult, and it must show
// exactly the original's pixels (ErrPixelsDiffer otherwise). originalFd is the original, open. A
// JPEG is decoded once beside its original by libjpeg, strictly: that one pass is both the
// complete decode and the comparison, so that the check costs no more than the transcode did.
Error checkLosslessResult(const std::string& result, const Shape& original, int originalFd);

}  // namespace kivo::img
