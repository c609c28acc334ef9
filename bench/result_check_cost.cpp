// The cost of the check every result passes before it takes an image's place: for each pair of
// an original and its result, the original's outline and the full decode of the result (a JPEG's
// in the server's checker process, as the server does it), timed.
// Prints one line per pair: "<seconds> <verdict>". Usage: kivo_bench_result_check ORIGINAL RESULT...
#include <chrono>
#include <cstdio>
#include <string>

#include "app/util/img/execute.hpp"
#include "app/util/img/result_check.hpp"
#include "app/util/img/thumbnail.hpp"

int main(int argc, char** argv) {
  kivo::img::initVips();
  // The JPEG checker the server runs, from the same build (this program is in its bench folder).
  const std::string self = argv[0];
  kivo::img::configureTools({.checker = self.substr(0, self.rfind('/') + 1) + "../kivo-check"});
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto start = std::chrono::steady_clock::now();
    kivo::Result<kivo::img::Shape> shape = kivo::img::readShape(argv[i]);
    kivo::Error err =
        shape.err ? shape.err : kivo::img::checkResult(argv[i + 1], shape.out, shape.out.format);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.4f %s\n", took.count(), err ? err.message().c_str() : "ok");
  }
  return 0;
}
