// The command line of cjpeg-mod: cjpeg's switch names, a JPEG file as the last argument.
#pragma once

#include <string>
#include <vector>

namespace cjpegmod {

struct Sampling {
  int h = 1;
  int v = 1;
};

struct Options {
  bool optimize = false;           // -optimize: trellis, progressive scans, image-made Huffman tables
  int quality = 75;                // -quality N, 0..100
  std::vector<Sampling> sampling;  // -sample HxV[,HxV...]; empty keeps the library's choice
  int quantTable = -1;             // -quant-table N; -1 keeps the library's tables
  std::string input;               // the JPEG file to re-encode
};

// Fills options from argv; on a malformed command line returns its one-line description.
std::string parseOptions(int argc, const char* const* argv, Options& options);

}  // namespace cjpegmod
