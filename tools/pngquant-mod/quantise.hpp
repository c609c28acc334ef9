// Colour quantisation by libimagequant, with pngquant's defaults (speed 4, Floyd-Steinberg
// dithering at full strength).
#pragma once

#include <string>

#include "options.hpp"
#include "png_file.hpp"

namespace pngquantmod {

enum class Quantised { Done, QualityTooLow, Failed };

// Maps image onto at most 256 colours. QualityTooLow when the palette or the remapped pixels
// fall below options.minQuality; Failed with the reason in error.
Quantised quantise(const RgbaImage& image, const Options& options, IndexedImage& out, std::string& error);

}  // namespace pngquantmod
