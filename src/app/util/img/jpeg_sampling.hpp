// How a JPEG file stores its colour: read from its frame header by libjpeg, never decoded.
#pragma once

#include <string>

namespace kivo::img {

// The sampling of the file's luma against its chroma, as cjpeg's -sample argument: "2x2" for 4:2:0
// (chroma halved both ways), "2x1" for 4:2:2 (halved across), "1x1" where chroma is at full
// resolution. Only a YCbCr file with both chroma components sampled 1x1 has anything but "1x1";
// grey, RGB, CMYK and an unreadable or damaged header are "1x1" too.
std::string jpegChromaSampling(const std::string& path);

}  // namespace kivo::img
