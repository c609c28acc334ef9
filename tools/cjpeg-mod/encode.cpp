#include "encode.hpp"

#include <array>
#include <memory>

#include "jpeg_error.hpp"
#include "quant_tables.hpp"

namespace cjpegmod {
namespace {

// A destination that appends to a string, so libjpeg never owns the encoded bytes.
struct StringDestination {
  jpeg_destination_mgr manager;
  std::string* sink;
  std::array<JOCTET, 64 * 1024> buffer;
};

StringDestination& destinationOf(j_compress_ptr info) {
  return *reinterpret_cast<StringDestination*>(info->dest);
}

void startDestination(j_compress_ptr info) {
  StringDestination& d = destinationOf(info);
  d.manager.next_output_byte = d.buffer.data();
  d.manager.free_in_buffer = d.buffer.size();
}

boolean flushDestination(j_compress_ptr info) {
  StringDestination& d = destinationOf(info);
  d.sink->append(reinterpret_cast<const char*>(d.buffer.data()), d.buffer.size());
  startDestination(info);
  return TRUE;
}

void finishDestination(j_compress_ptr info) {
  StringDestination& d = destinationOf(info);
  d.sink->append(reinterpret_cast<const char*>(d.buffer.data()), d.buffer.size() - d.manager.free_in_buffer);
}

struct Encoder {
  jpeg_compress_struct info;
  JpegErrorTrap trap;
  StringDestination destination;
};

void applyQuality(jpeg_compress_struct& info, const Options& options) {
  std::optional<QuantPair> tables = customQuantTables(options.quantTable);
  if (!tables) {
    // Annex K, as with libjpeg: mozjpeg's own default table differs.
    jpeg_c_set_int_param(&info, JINT_BASE_QUANT_TBL_IDX, 0);
    jpeg_set_quality(&info, options.quality, TRUE);
    return;
  }
  const int scale = jpeg_quality_scaling(options.quality);
  jpeg_add_quant_table(&info, 0, tables->luma.data(), scale, TRUE);
  jpeg_add_quant_table(&info, 1, tables->chroma.data(), scale, TRUE);
}

// Components past the given list are not subsampled, as with cjpeg.
void applySampling(jpeg_compress_struct& info, const Options& options) {
  if (options.sampling.empty()) return;
  for (int c = 0; c < info.num_components && c < MAX_COMPONENTS; ++c) {
    Sampling s = static_cast<size_t>(c) < options.sampling.size() ? options.sampling[c] : Sampling{};
    info.comp_info[c].h_samp_factor = s.h;
    info.comp_info[c].v_samp_factor = s.v;
  }
}

// Chosen on real photographs at the recipes' arguments (bench/quality), for fidelity first: the
// trellis weighs distortion 1.41 times more than mozjpeg's default (lambda log scale 15.25 against
// 14.75). On the corpus's JPEGs that saves 57.8 % of their bytes with a median SSIMULACRA score 2 %
// better than without trellis; mozjpeg's default saves 59.0 % at a score 3 % worse. The trellis
// follows the progressive scans, splits the AC band at 4 and refines the quantisation tables to
// the image. Its end-of-band optimisation would win a little more, but reads out of bounds in
// this mozjpeg (AddressSanitizer), so it stays off.
// Bytes at equal quality, over a quality sweep of 512-pixel crops of the corpus's JPEGs (the
// curves of bench/quality): these settings and mozjpeg's own defaults spend the same bytes to
// within 1 % at equal butteraugli and SSIMULACRA, so the fidelity costs no efficiency; what sets
// the bytes against other tools' mozjpeg is the chroma sampling. On those crops at quality 67, the
// median SSIMULACRA is 2.0 % better than without trellis for 8 % fewer bytes; at mozjpeg's 14.75
// it would be 1.0 % worse.
void tuneTrellis(jpeg_compress_struct& info) {
  jpeg_c_set_float_param(&info, JFLOAT_LAMBDA_LOG_SCALE1, 15.25F);
  jpeg_c_set_bool_param(&info, JBOOLEAN_USE_SCANS_IN_TRELLIS, TRUE);
  jpeg_c_set_int_param(&info, JINT_TRELLIS_FREQ_SPLIT, 4);
  jpeg_c_set_bool_param(&info, JBOOLEAN_TRELLIS_Q_OPT, TRUE);
}

void describe(jpeg_compress_struct& info, const Raster& raster, const Options& options) {
  info.image_width = raster.width;
  info.image_height = raster.height;
  info.input_components = raster.components;
  info.in_color_space = static_cast<J_COLOR_SPACE>(raster.space);
  // -optimize spends time for size: trellis quantisation, progressive scans chosen for the
  // smallest result, Huffman tables made for the image. Without it, libjpeg's plain baseline.
  jpeg_c_set_int_param(&info, JINT_COMPRESS_PROFILE, options.optimize ? JCP_MAX_COMPRESSION : JCP_FASTEST);
  jpeg_set_defaults(&info);
  applyQuality(info, options);
  applySampling(info, options);
  if (options.optimize) tuneTrellis(info);
  if (raster.hasDensity) {
    info.density_unit = raster.densityUnit;
    info.X_density = raster.xDensity;
    info.Y_density = raster.yDensity;
  }
}

bool run(Encoder& e, const Raster& raster, const Options& options) {
  if (setjmp(e.trap.jump)) return false;
  describe(e.info, raster, options);
  jpeg_start_compress(&e.info, TRUE);
  for (const Marker& m : raster.markers)
    jpeg_write_marker(&e.info, m.code, reinterpret_cast<const JOCTET*>(m.data.data()),
                      static_cast<unsigned int>(m.data.size()));
  const size_t stride = static_cast<size_t>(raster.width) * raster.components;
  while (e.info.next_scanline < e.info.image_height) {
    auto row = const_cast<JSAMPROW>(raster.samples.data() + stride * e.info.next_scanline);
    jpeg_write_scanlines(&e.info, &row, 1);
  }
  jpeg_finish_compress(&e.info);
  return true;
}

}  // namespace

bool encodeJpeg(const Raster& raster, const Options& options, std::string& jpeg, std::string& error) {
  auto e = std::make_unique<Encoder>();
  e->info.err = installTrap(e->trap);
  jpeg_create_compress(&e->info);
  e->destination.sink = &jpeg;
  e->destination.manager.init_destination = startDestination;
  e->destination.manager.empty_output_buffer = flushDestination;
  e->destination.manager.term_destination = finishDestination;
  e->info.dest = &e->destination.manager;
  bool ok = run(*e, raster, options);
  jpeg_destroy_compress(&e->info);
  if (!ok) error = e->trap.message;
  return ok;
}

}  // namespace cjpegmod
