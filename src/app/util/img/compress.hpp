// Compression recipes: one per input format plus WebP conversion, each running its tools through
// Execute and judging their outcome. Every recipe returns what Execute returns: err absent means
// the destination now holds the compressed image; out is informational only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::img {

// gifsicle reports these on images it still optimises correctly.
inline constexpr std::array<std::string_view, 2> warningWhitelist{"too many colors",
                                                                  "huge GIF, conserving memory"};

// Single tools, results unchanged.
Result<std::string> Pngquant(const std::string& fullPath, const std::string& outputPath);
Result<std::string> Advpng(const std::string& fullPath);  // recompresses in place
Result<std::string> Advdef(const std::string& fullPath);  // recompresses in place

// Quantises to the destination (a quantiser ending "status 99" is tolerated: the destination then
// gets a fresh copy of the source), then recompresses the destination losslessly: with advdef when
// the source carries sRGB, gAMA or iCCP, else advpng.
Result<std::string> CompressPng(const std::string& fullPath, const std::string& outputPath);

// Re-encodes the JPEG and writes the encoder's output over the destination (mode 0666). Chroma
// follows the source: halved both ways (-sample 2x2) when the source's is (4:2:0), across only
// (-sample 2x1) when it is 4:2:2, else full (-sample 1x1).
Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath);

// Optimises a GIF; the texts of warningWhitelist count as success.
Result<std::string> Gifsicle(const std::string& fullPath, const std::string& outputPath);

// Converts a GIF (gif2webp) or a PNG or JPEG (cwebp) to WebP; an error mentioning "bytes" is
// the encoders' size report and counts as success. Other formats: "unsupported format for webp
// compressions".
Result<std::string> CompressWebp(const std::string& inputPath, const std::string& outputPath, bool lossless);

}  // namespace kivo::img
