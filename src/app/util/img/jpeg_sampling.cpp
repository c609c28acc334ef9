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
bool readHalved(HeaderReader& r, std::FILE* file) {
  if (setjmp(r.jump)) return false;
  jpeg_stdio_src(&r.info, file);
  if (jpeg_read_header(&r.info, TRUE) != JPEG_HEADER_OK) return false;
  if (r.info.num_components != 3 || r.info.jpeg_color_space != JCS_YCbCr) return false;
  const jpeg_component_info* c = r.info.comp_info;
  return c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 && c[1].h_samp_factor == 1 &&
         c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

}  // namespace

bool jpegChromaHalved(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return false;
  auto reader = std::make_unique<HeaderReader>();
  reader->info.err = jpeg_std_error(&reader->errors);
  reader->errors.error_exit = onFatal;
  reader->errors.emit_message = onMessage;
  reader->info.client_data = reader.get();
  jpeg_create_decompress(&reader->info);
  const bool halved = readHalved(*reader, file.get());
  jpeg_destroy_decompress(&reader->info);
  return halved;
}

}  // namespace kivo::img
