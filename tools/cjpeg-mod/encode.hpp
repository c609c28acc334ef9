#pragma once

#include <string>

#include "options.hpp"
#include "raster.hpp"

namespace cjpegmod {

// Encodes the raster as a baseline JPEG into memory, with the switches of options and the
// source's APP1/APP2 markers. False with the reason in error.
bool encodeJpeg(const Raster& raster, const Options& options, std::string& jpeg, std::string& error);

}  // namespace cjpegmod
