/*
 * Reduces an RGBA image to a palette and one index a pixel by driving libimagequant: settings,
 * input image, palette search, remapping, then the copy of the palette. Minimum quality is checked
 * twice, after the search and after the remap. Each library object sits in a unique_ptr, so every
 * early return releases what exists so far.
 */
#include "quantise.hpp"

#include <libimagequant.h>

#include <memory>
#include <vector>

namespace pngquantmod {
namespace {

struct AttrFree {
  void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct ImageFree {
  void operator()(liq_image* i) const { liq_image_destroy(i); }
};
struct ResultFree {
  void operator()(liq_result* r) const { liq_result_destroy(r); }
};

}  // namespace

Quantised quantise(const RgbaImage& image, const Options& options, IndexedImage& out, std::string& error) {
  std::unique_ptr<liq_attr, AttrFree> attr(liq_attr_create());
  if (!attr || liq_set_quality(attr.get(), options.minQuality, options.maxQuality) != LIQ_OK ||
      liq_set_speed(attr.get(), options.speed) != LIQ_OK) {
    error = "cannot set up the quantiser";
    return Quantised::Failed;
  }
  const size_t stride = static_cast<size_t>(image.width) * 4;
  // The library image keeps pointers to these rows instead of copying the pixels. rows is declared
  // before input and is therefore destroyed after it; image must stay alive for the whole call as
  // well.
  std::vector<void*> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<unsigned char*>(image.pixels.data() + stride * y);
  // Gamma 0 is libimagequant's sRGB default; input and output agree, so pixel values keep the
  // encoding that the source's colour chunks describe.
  std::unique_ptr<liq_image, ImageFree> input(liq_image_create_rgba_rows(
      attr.get(), rows.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0));
  if (!input) {
    error = "image too large to quantise";
    return Quantised::Failed;
  }
  liq_result* raw = nullptr;
  const liq_error status = liq_image_quantize(input.get(), attr.get(), &raw);
  // Takes ownership before status is looked at; on failure raw is still null and nothing is freed.
  std::unique_ptr<liq_result, ResultFree> result(raw);
  // A normal outcome, not an error, so error is left untouched.
  if (status == LIQ_QUALITY_TOO_LOW) return Quantised::QualityTooLow;
  if (status != LIQ_OK) {
    error = "quantisation failed (" + std::to_string(status) + ")";
    return Quantised::Failed;
  }
  // Has to precede the remap, which is where dithering is applied.
  liq_set_dithering_level(result.get(), 1.0f);
  out.width = image.width;
  out.height = image.height;
  out.indices.resize(static_cast<size_t>(image.width) * image.height);
  std::vector<unsigned char*> outRows(image.height);
  for (uint32_t y = 0; y < image.height; ++y)
    outRows[y] = out.indices.data() + static_cast<size_t>(image.width) * y;
  if (liq_write_remapped_image_rows(result.get(), input.get(), outRows.data()) != LIQ_OK) {
    error = "remapping failed";
    return Quantised::Failed;
  }
  // Dithering can take the result below what the palette alone promised.
  const int reached = liq_get_remapping_quality(result.get());
  // A negative value means that no quality was measured and is let through. With a minimum of 60,
  // a measured 57 ends here, when out already has its size and indices but no palette entries.
  if (reached >= 0 && reached < options.minQuality) return Quantised::QualityTooLow;
  // Read after the remap, which can still adjust the colours. The palette belongs to result, so
  // its entries are copied, in order, because the indices refer to their positions. They are
  // appended, so out.palette must start empty.
  const liq_palette* palette = liq_get_palette(result.get());
  for (unsigned i = 0; i < palette->count; ++i)
    out.palette.push_back(
        {palette->entries[i].r, palette->entries[i].g, palette->entries[i].b, palette->entries[i].a});
  return Quantised::Done;
}

}  // namespace pngquantmod
