// kivo-check: decodes the JPEG on standard input to its last row with libjpeg, where every
// warning counts, as the server's result check does. Exit status 0 when it decodes whole; 1 with
// the first complaint on standard error. The server runs it on each JPEG result, through the
// descriptor it has opened and checked, so that the decoder's memory counts against the tools'
// limit rather than the server's, and a decoder fault ends this process alone.
// Usage: kivo-check < FILE (a regular file: it is read by offset)
#include <unistd.h>

#include <cstdio>

#include "app/util/img/jpeg_strict.hpp"

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: kivo-check < FILE\n", stderr);
    return 2;
  }
  if (kivo::Error err = kivo::img::decodeJpegStrictly(STDIN_FILENO)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
