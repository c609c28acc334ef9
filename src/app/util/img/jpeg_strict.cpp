#include "app/util/img/jpeg_strict.hpp"

#include <unistd.h>

#include <cerrno>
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

// The file read a buffer at a time from the descriptor (by offset, leaving its position alone),
// so that a result of any size costs one buffer.
struct FileSource {
  jpeg_source_mgr pub{};  // nothing in the buffer yet: the first read fills it
  int fd = -1;
  off_t at = 0;
  std::vector<JOCTET> buffer = std::vector<JOCTET>(64 * 1024);
};

void endsEarly(j_decompress_ptr info, const char* text) {
  reinterpret_cast<Strict*>(info->err)->complaint = text;
  std::longjmp(reinterpret_cast<Strict*>(info->err)->escape, 1);
}

boolean fillBuffer(j_decompress_ptr info) {
  auto* source = reinterpret_cast<FileSource*>(info->src);
  ssize_t n;
  do n = ::pread(source->fd, source->buffer.data(), source->buffer.size(), source->at);
  while (n < 0 && errno == EINTR);
  if (n < 0) endsEarly(info, "the result cannot be read");
  if (n == 0) endsEarly(info, "Premature end of JPEG file");
  source->at += n;
  source->pub.next_input_byte = source->buffer.data();
  source->pub.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}

void skipData(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<FileSource*>(info->src);
  if (count <= 0) return;
  const auto skip = static_cast<size_t>(count);
  if (skip <= source->pub.bytes_in_buffer) {
    source->pub.next_input_byte += skip;
    source->pub.bytes_in_buffer -= skip;
    return;
  }
  source->at += static_cast<off_t>(skip - source->pub.bytes_in_buffer);
  source->pub.bytes_in_buffer = 0;
}

void noOp(j_decompress_ptr) {}

void readFrom(jpeg_decompress_struct& info, FileSource& source, int fd) {
  source.fd = fd;
  source.pub.init_source = noOp;
  source.pub.fill_input_buffer = fillBuffer;
  source.pub.skip_input_data = skipData;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = noOp;
  info.src = &source.pub;
}

}  // namespace

Error decodeJpegStrictly(int fd) {
  jpeg_decompress_struct info{};
  Strict strict{};
  FileSource source;
  info.err = jpeg_std_error(&strict.pub);
  strict.pub.error_exit = complain;
  strict.pub.emit_message = onMessage;
  if (setjmp(strict.escape) != 0) {
    jpeg_destroy_decompress(&info);
    return Error::New(strict.complaint);
  }
  jpeg_create_decompress(&info);
  readFrom(info, source, fd);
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
