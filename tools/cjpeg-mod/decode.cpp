#include "decode.hpp"

#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <memory>

#include <jpeglib.h>

#include "jpeg_error.hpp"

namespace cjpegmod {
namespace {

// Outside the frame that calls setjmp, so nothing the jump skips has automatic storage there.
struct Decoder {
  jpeg_decompress_struct info;
  JpegErrorTrap trap;
};

// YCbCr stays YCbCr: the encoder stores it as it is, where a detour through RGB would round and
// clip every sample twice.
J_COLOR_SPACE outputSpace(J_COLOR_SPACE stored) {
  switch (stored) {
    case JCS_GRAYSCALE: return JCS_GRAYSCALE;
    case JCS_YCbCr: return JCS_YCbCr;
    case JCS_RGB: return JCS_RGB;
    case JCS_CMYK:
    case JCS_YCCK: return JCS_CMYK;
    default: return stored;
  }
}

void keepHeader(const jpeg_decompress_struct& info, Raster& raster) {
  raster.width = info.output_width;
  raster.height = info.output_height;
  raster.components = info.output_components;
  raster.space = static_cast<SampleSpace>(info.out_color_space);
  raster.hasDensity = info.saw_JFIF_marker;
  raster.densityUnit = info.density_unit;
  raster.xDensity = info.X_density;
  raster.yDensity = info.Y_density;
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next)
    raster.markers.push_back(
        {m->marker, std::string(reinterpret_cast<const char*>(m->data), m->data_length)});
}

// Whether the file's components are sampled as the encoder will sample them (components past the
// wanted list at 1x1, as the encoder takes them).
bool storedAsWanted(const jpeg_decompress_struct& info, const std::vector<Sampling>& wanted) {
  if (wanted.empty()) return false;
  for (int c = 0; c < info.num_components; ++c) {
    Sampling w = static_cast<size_t>(c) < wanted.size() ? wanted[c] : Sampling{};
    if (info.comp_info[c].h_samp_factor != w.h || info.comp_info[c].v_samp_factor != w.v) return false;
  }
  return true;
}

bool run(Decoder& d, std::string_view jpeg, const std::vector<Sampling>& wanted, Raster& raster) {
  if (setjmp(d.trap.jump)) return false;
  jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_save_markers(&d.info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d.info, TRUE);
  d.info.out_color_space = outputSpace(d.info.jpeg_color_space);
  d.info.do_fancy_upsampling = !storedAsWanted(d.info, wanted);
  jpeg_start_decompress(&d.info);
  keepHeader(d.info, raster);
  const size_t stride = static_cast<size_t>(raster.width) * raster.components;
  raster.samples.resize(stride * raster.height);
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW row = raster.samples.data() + stride * d.info.output_scanline;
    jpeg_read_scanlines(&d.info, &row, 1);
  }
  jpeg_finish_decompress(&d.info);
  return true;
}

}  // namespace

bool decodeJpeg(std::string_view jpeg, const std::vector<Sampling>& wanted, Raster& raster,
                std::string& error) {
  auto d = std::make_unique<Decoder>();
  d->info.err = installTrap(d->trap);
  jpeg_create_decompress(&d->info);
  bool ok = run(*d, jpeg, wanted, raster);
  jpeg_destroy_decompress(&d->info);
  if (!ok) error = d->trap.message;
  else if (d->trap.warnings > 0) error = d->trap.firstWarning;
  return ok && d->trap.warnings == 0;
}

}  // namespace cjpegmod
