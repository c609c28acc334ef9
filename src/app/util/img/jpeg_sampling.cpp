#include "app/util/img/jpeg_sampling.hpp"

#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which needs FILE
#include <memory>

#include <jpeglib.h>

namespace kivo::img {
namespace {

// libjpeg's fatal errors jump back here instead of ending the process; warnings are ignored.
struct HeaderReader {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
};

[[noreturn]] void onFatal(j_common_ptr info) {
  std::longjmp(reinterpret_cast<HeaderReader*>(info->client_data)->jump, 1);
}

void onMessage(j_common_ptr, int) {}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Only plain data between setjmp and longjmp: nothing with a destructor lives in this frame.
// Leaves h and v at 1 unless the file is YCbCr with both chroma components at 1x1.
bool readLumaSampling(HeaderReader& r, std::FILE* file, int& h, int& v) {
  if (setjmp(r.jump)) return false;
  jpeg_stdio_src(&r.info, file);
  if (jpeg_read_header(&r.info, TRUE) != JPEG_HEADER_OK) return false;
  if (r.info.num_components != 3 || r.info.jpeg_color_space != JCS_YCbCr) return false;
  const jpeg_component_info* c = r.info.comp_info;
  if (c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 ||
      c[2].v_samp_factor != 1)
    return false;
  h = c[0].h_samp_factor;
  v = c[0].v_samp_factor;
  return true;
}

}  // namespace

std::string jpegChromaSampling(const std::string& path) {
  int h = 1, v = 1;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (file) {
    auto reader = std::make_unique<HeaderReader>();
    reader->info.err = jpeg_std_error(&reader->errors);
    reader->errors.error_exit = onFatal;
    reader->errors.emit_message = onMessage;
    reader->info.client_data = reader.get();
    jpeg_create_decompress(&reader->info);
    if (!readLumaSampling(*reader, file.get(), h, v)) h = v = 1;
    jpeg_destroy_decompress(&reader->info);
  }
  return std::to_string(h) + "x" + std::to_string(v);
}

}  // namespace kivo::img
