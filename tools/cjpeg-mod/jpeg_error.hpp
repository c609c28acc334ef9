// libjpeg's error handling turned into a return path: a fatal error jumps back to the caller's
// setjmp with its message kept; warnings (corrupt data) are counted and the first one kept.
// Compiled once for each library (CJPEGMOD_MOZJPEG set for the encoder's), each copy in its own
// namespace: the two jpeglib.h headers declare different structs under the same names.
#pragma once

#include <csetjmp>
#include <cstdio>

#ifdef CJPEGMOD_MOZJPEG
#include "mozjpeg_names.h"  // first: mozjpeg's functions under their renamed symbols
#endif
#include <jpeglib.h>

#ifdef CJPEGMOD_MOZJPEG
#define CJPEGMOD_LIBRARY mozjpeg
#else
#define CJPEGMOD_LIBRARY turbo
#endif

namespace cjpegmod {
inline namespace CJPEGMOD_LIBRARY {

struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  char firstWarning[JMSG_LENGTH_MAX] = {};
  int warnings = 0;
};

// Installs the trap as the error manager of a compress or decompress object.
jpeg_error_mgr* installTrap(JpegErrorTrap& trap);

}  // namespace CJPEGMOD_LIBRARY
}  // namespace cjpegmod
