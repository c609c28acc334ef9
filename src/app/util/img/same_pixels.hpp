// The check behind lossless mode: two image files decode to the same pixels.
#pragma once

#include <string>

#include "app/util/error.hpp"

namespace kivo::img {

extern const Error ErrPixelsDiffer;  // "the result's pixels differ from the original's"

// No error when both files decode (every page of an animation, composed as shown) to the same
// size and the same value in every pixel. The storage may differ: a palette or grey image equals
// the RGB image with those colours, an opaque one the same image with an opaque alpha band, an
// 8-bit one the 16-bit image with each value scaled by 257. Otherwise ErrPixelsDiffer or the
// decoder's error.
Error samePixels(const std::string& original, const std::string& result);

}  // namespace kivo::img
