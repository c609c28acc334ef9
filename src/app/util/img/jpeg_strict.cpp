#include "app/util/img/jpeg_strict.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
// (after jpeglib.h, whose types it uses)
#include <jerror.h>

namespace kivo::img {
namespace {

// Where a complaint of any decoder of one check jumps back to, with its text.
struct Escape {
  std::jmp_buf to;
  std::string complaint;
  bool byOriginal = false;
};

struct Messages {
  jpeg_error_mgr pub;  // first: libjpeg hands back a pointer to it
  Escape* escape = nullptr;
  bool original = false;  // the file the result is compared with
};

[[noreturn]] void escapeWith(j_common_ptr info, const std::string& text) {
  auto* messages = reinterpret_cast<Messages*>(info->err);
  messages->escape->complaint = text;
  messages->escape->byOriginal = messages->original;
  std::longjmp(messages->escape->to, 1);
}

// An error, or for a strict decoder any message of level -1 (a warning), ends the decoding.
void complain(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  escapeWith(info, text);
}

void failOnWarning(j_common_ptr info, int level) {
  if (level < 0) complain(info);
}

void letPass(j_common_ptr, int) {}

// The file read a buffer at a time from the descriptor (by offset, leaving its position alone),
// so that a file of any size costs one buffer.
struct FileSource {
  jpeg_source_mgr pub{};  // nothing in the buffer yet: the first read fills it
  int fd = -1;
  off_t at = 0;
  bool strict = true;
  std::vector<JOCTET> buffer = std::vector<JOCTET>(64 * 1024);
};

boolean fillBuffer(j_decompress_ptr info) {
  auto* source = reinterpret_cast<FileSource*>(info->src);
  ssize_t n;
  do n = ::pread(source->fd, source->buffer.data(), source->buffer.size(), source->at);
  while (n < 0 && errno == EINTR);
  if (n < 0) escapeWith(reinterpret_cast<j_common_ptr>(info), "the file cannot be read");
  if (n == 0) {
    if (source->strict) escapeWith(reinterpret_cast<j_common_ptr>(info), "Premature end of JPEG file");
    // As libjpeg's own file reader does: the missing rest decodes grey.
    static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
    WARNMS(info, JWRN_JPEG_EOF);
    source->pub.next_input_byte = kEndOfImage;
    source->pub.bytes_in_buffer = 2;
    return TRUE;
  }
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

// One file being decoded, in the memory of the check (never moved once a complaint can jump).
struct Decoder {
  jpeg_decompress_struct info{};
  Messages messages;
  FileSource source;
  std::vector<JSAMPLE> row;

  // The original is read as a viewer would: its warnings let pass.
  Decoder(Escape& escape, bool original) {
    const bool strict = !original;
    info.err = jpeg_std_error(&messages.pub);
    messages.pub.error_exit = complain;
    messages.pub.emit_message = strict ? failOnWarning : letPass;
    messages.escape = &escape;
    messages.original = original;
    source.strict = strict;
  }
  ~Decoder() { jpeg_destroy_decompress(&info); }  // also safe before the creation
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Only under the check's setjmp: every call into libjpeg may jump back there.
  void readHeader(int fd) {
    jpeg_create_decompress(&info);
    source.fd = fd;
    source.pub.init_source = noOp;
    source.pub.fill_input_buffer = fillBuffer;
    source.pub.skip_input_data = skipData;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = noOp;
    info.src = &source.pub;
    jpeg_read_header(&info, TRUE);
  }
  void start(int fd) {
    readHeader(fd);
    jpeg_start_decompress(&info);
    row.resize(static_cast<size_t>(info.output_width) * info.output_components);
  }
  bool moreRows() const { return info.output_scanline < info.output_height; }
  void readRow() {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  // Every scan read to the end: the whole picture's coefficients, held by the decoder.
  jvirt_barray_ptr* readCoefficients(int fd) {
    readHeader(fd);
    return jpeg_read_coefficients(&info);
  }
};

bool sameTable(const JQUANT_TBL* a, const JQUANT_TBL* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::equal(std::begin(a->quantval), std::end(a->quantval), std::begin(b->quantval));
}

// What turns coefficients into pixels: the picture's size, colour model, and each component's
// sampling and quantisation table.
bool sameCoding(const jpeg_decompress_struct& a, const jpeg_decompress_struct& b) {
  if (a.image_width != b.image_width || a.image_height != b.image_height ||
      a.num_components != b.num_components || a.jpeg_color_space != b.jpeg_color_space ||
      a.data_precision != b.data_precision)
    return false;
  for (int c = 0; c < a.num_components; ++c) {
    const jpeg_component_info& x = a.comp_info[c];
    const jpeg_component_info& y = b.comp_info[c];
    if (x.h_samp_factor != y.h_samp_factor || x.v_samp_factor != y.v_samp_factor ||
        !sameTable(x.quant_table, y.quant_table))
      return false;
  }
  return true;
}

// Every block that shows on screen (the padding of the last MCUs is never shown).
bool sameBlocks(Decoder& a, jvirt_barray_ptr* aBlocks, Decoder& b, jvirt_barray_ptr* bBlocks) {
  for (int c = 0; c < a.info.num_components; ++c) {
    const jpeg_component_info& component = a.info.comp_info[c];
    const size_t rowBytes = component.width_in_blocks * sizeof(JBLOCK);
    for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
      auto common = [](Decoder& d) { return reinterpret_cast<j_common_ptr>(&d.info); };
      JBLOCKARRAY x = (*a.info.mem->access_virt_barray)(common(a), aBlocks[c], row, 1, FALSE);
      JBLOCKARRAY y = (*b.info.mem->access_virt_barray)(common(b), bBlocks[c], row, 1, FALSE);
      if (std::memcmp(x[0], y[0], rowBytes) != 0) return false;
    }
  }
  return true;
}

}  // namespace

Error decodeJpegStrictly(int fd) {
  Escape escape;
  auto result = std::make_unique<Decoder>(escape, false);
  if (setjmp(escape.to) != 0) return Error::New(escape.complaint);
  result->start(fd);
  while (result->moreRows()) result->readRow();
  jpeg_finish_decompress(&result->info);
  return {};
}

JpegComparison decodeJpegStrictlyAs(int resultFd, int originalFd) {
  Escape escape;
  auto result = std::make_unique<Decoder>(escape, false);
  auto original = std::make_unique<Decoder>(escape, true);
  if (setjmp(escape.to) != 0) {
    Error complaint = Error::New(escape.complaint);
    return escape.byOriginal ? JpegComparison{{}, complaint} : JpegComparison{complaint, {}};
  }
  // Read to the end of the image, every warning failing; the coefficients live until the decoder goes.
  jvirt_barray_ptr* resultBlocks = result->readCoefficients(resultFd);
  jvirt_barray_ptr* originalBlocks = original->readCoefficients(originalFd);
  if (!sameCoding(result->info, original->info) ||
      !sameBlocks(*result, resultBlocks, *original, originalBlocks))
    return {{}, {}, true};
  return {};
}

}  // namespace kivo::img
