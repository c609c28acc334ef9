// Lossless recipes: a smaller file with exactly the original's pixels and metadata. That the
// pixels are the original's is proven by the result check of lossless mode (checkLosslessResult),
// which decodes both files once every step of the compression is done.
#pragma once

#include <string>

#include "app/util/error.hpp"

namespace kivo::img {

// JPEG: jpegtran transcodes the coefficients as they are (no pixel is re-encoded), with Huffman
// tables made for the image, progressive scans and every marker copied.
Result<std::string> JpegLossless(const std::string& fullPath, const std::string& outputPath);

// PNG: no quantiser; optipng, then advdef at its strongest, every chunk of the source kept. A PNG
// whose chunks a re-encoding could break (an animation, a chunk tied to the stored colour type
// that optipng does not know) is only recompressed by advdef, which changes the compressed image
// data alone.
Result<std::string> PngLossless(const std::string& fullPath, const std::string& outputPath);

// GIF: gifsicle's optimisations without --lossy; its whitelisted warnings count as success.
Result<std::string> GifLossless(const std::string& fullPath, const std::string& outputPath);

}  // namespace kivo::img
