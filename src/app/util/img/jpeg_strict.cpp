#include "app/util/img/jpeg_strict.hpp"

#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace kivo::img {
namespace {

// Everything the decoding changes lives here, reached through the decoder's pointer, so that it
// is in memory and whole when a complaint jumps back.
struct Strict {
  jpeg_error_mgr pub;
  std::jmp_buf escape;
  std::string complaint;
  std::vector<JSAMPLE> row;
};

// Any message of level -1 (a warning) or an error ends the decoding with its text.
void complain(j_common_ptr info) {
  auto* strict = reinterpret_cast<Strict*>(info->err);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  strict->complaint = text;
  std::longjmp(strict->escape, 1);
}

void onMessage(j_common_ptr info, int level) {
  if (level < 0) complain(info);
}

}  // namespace

Error decodeJpegStrictly(int fd) {
  std::string bytes;
  {
    std::vector<char> buffer(64 * 1024);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
      if (n < 0) return Error::New("the result cannot be read");
      if (n == 0) break;
      bytes.append(buffer.data(), static_cast<size_t>(n));
      at += n;
    }
  }
  jpeg_decompress_struct info{};
  Strict strict{};
  info.err = jpeg_std_error(&strict.pub);
  strict.pub.error_exit = complain;
  strict.pub.emit_message = onMessage;
  if (setjmp(strict.escape) != 0) {
    jpeg_destroy_decompress(&info);
    return Error::New(strict.complaint);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  strict.row.resize(static_cast<size_t>(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {strict.row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return {};
}

}  // namespace kivo::img
