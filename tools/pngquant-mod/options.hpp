// The command line of pngquant-mod: pngquant's switch names for what the server passes.
#pragma once

#include <string>

namespace pngquantmod {

struct Options {
  std::string input;   // the PNG file to quantise
  std::string output;  // --output=FILE (or -o FILE); the result goes there
  int minQuality = 0;  // --quality=MIN-MAX, 0..100: below MIN nothing is written
  int maxQuality = 100;
  bool force = false;  // -f/--force: an existing output file is replaced
  int speed = 4;       // --speed=N, 1 (slowest) .. 11; pngquant's default
};

// Fills options from argv; on a malformed command line returns its one-line description.
std::string parseOptions(int argc, const char* const* argv, Options& options);

}  // namespace pngquantmod
