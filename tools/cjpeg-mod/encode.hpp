#pragma once

#include <string>

#include "options.hpp"
#include "raster.hpp"

namespace cjpegmod {

// Encodes the raster into memory with mozjpeg, with the switches of options and the source's
// APP1/APP2 markers: with -optimize a progressive JPEG, trellis-quantised; otherwise baseline.
// False with the reason in error.
bool encodeJpeg(const Raster& raster, const Options& options, std::string& jpeg, std::string& error);

}  // namespace cjpegmod
