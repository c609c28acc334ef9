// Writes a mixed corpus for the compression benchmarks: JPEG, PNG without and with a colour
// profile, and GIF, in turn, each picture different. Usage: kivo_bench_compress_samples DIR COUNT
// [SCALE]; SCALE 1 gives files of a few hundred KiB, smaller scales smaller files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/pictures.hpp"

namespace {

using namespace kivo::testing;

void writeSample(const std::string& dir, int index, double scale) {
  const auto side = [scale](int pixels) { return std::max(8, static_cast<int>(pixels * scale)); };
  const std::string stem = fmt::format("{}/img-{:03}", dir, index);
  switch (index % 4) {
    case 0: saveJpeg(photo(side(1140), side(855), 3, index), stem + ".jpg", 95); break;
    case 1: savePng(photo(side(500), side(375), 3, index), stem + ".png"); break;
    case 2: savePngWithProfile(photo(side(500), side(375), 3, index), stem + "-icc.png"); break;
    default:
      saveAnimatedGif({photo(side(630), side(480), 3, index), photo(side(630), side(480), 3, index + 1)},
                      stem + ".gif");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR COUNT [SCALE]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const double scale = argc > 3 ? std::atof(argv[3]) : 1.0;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) writeSample(dir, i, scale);
  return 0;
}
