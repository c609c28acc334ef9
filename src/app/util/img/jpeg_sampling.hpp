// How a JPEG file stores its colour: read from its frame header by libjpeg, never decoded.
#pragma once

#include <string>

namespace kivo::img {

// True when the file is a YCbCr JPEG whose chroma is halved both ways (4:2:0): luma sampled 2x2,
// both chroma components 1x1. Anything else, an unreadable or damaged header included, is false.
bool jpegChromaHalved(const std::string& path);

}  // namespace kivo::img
