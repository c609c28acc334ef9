#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "raster.hpp"

namespace cjpegmod {

// Decodes a whole JPEG into its own colour model: grey stays grey, CMYK and YCCK become CMYK,
// YCbCr stays YCbCr. When the file's components are sampled as wanted (the sampling the encoder
// will use), subsampled components are widened by repeating each sample rather than by
// interpolation: the encoder's averaging then gives back exactly the samples the file stored,
// where interpolating and averaging again would blur them (at quality 67 butteraugli is 1 %
// better on 4:2:0 photographs, for 1 % more bytes). Damaged data, even what libjpeg only warns
// about, is a failure: a re-encoded copy of a broken picture must not replace the original.
// False with the reason in error.
bool decodeJpeg(std::string_view jpeg, const std::vector<Sampling>& wanted, Raster& raster,
                std::string& error);

}  // namespace cjpegmod
