// libjpeg's error handling turned into a return path: a fatal error jumps back to the caller's
// setjmp with its message kept; warnings (corrupt data) are counted and the first one kept.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace cjpegmod {

struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  char firstWarning[JMSG_LENGTH_MAX] = {};
  int warnings = 0;
};

// Installs the trap as the error manager of a compress or decompress object.
jpeg_error_mgr* installTrap(JpegErrorTrap& trap);

}  // namespace cjpegmod
