#pragma once

#include <string>
#include <string_view>

#include "raster.hpp"

namespace cjpegmod {

// Decodes a whole JPEG into its own colour model: grey stays grey, CMYK and YCCK become CMYK,
// colour becomes RGB. Damaged data, even what libjpeg only warns about, is a failure: a
// re-encoded copy of a broken picture must not replace the original. False with the reason in
// error.
bool decodeJpeg(std::string_view jpeg, Raster& raster, std::string& error);

}  // namespace cjpegmod
