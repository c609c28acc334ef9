// A JPEG decoded to its last row by libjpeg itself, where every warning counts: damaged entropy
// data is only a warning to libjpeg (it paints the rest grey), and libvips lets some of those pass.
#pragma once

#include "app/util/error.hpp"

namespace kivo::img {

// Reads the whole JPEG from the descriptor (from its start); an error names the first complaint.
Error decodeJpegStrictly(int fd);

}  // namespace kivo::img
