/*
 * Builds deterministic rasters, writes them through libvips as PNG, JPEG or animated GIF, and
 * decodes files to report what they hold. Savers pass the raster through toImage, which copies the
 * samples and labels their colour space. A failed libvips call there throws through vipsFailed,
 * whereas decodeFully puts the message in its result and returns normally.
 */
#include "support/sample_images.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <vips/vips.h>

#include "app/util/img/png_meta.hpp"
#include "app/util/img/thumbnail.hpp"

namespace kivo::testing {
namespace {

// libvips images are reference-counted GObjects, so giving up ownership means dropping one
// reference.
struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

[[noreturn]] void vipsFailed(const std::string& what) {
  // Copied before the clear, because the returned pointer refers to libvips' own buffer.
  std::string message = vips_error_buffer();
  vips_error_clear();
  throw std::runtime_error(what + ": " + message);
}

VipsInterpretation interpretationOf(int bands) {
  switch (bands) {
    case 1: return VIPS_INTERPRETATION_B_W;
    case 4: return VIPS_INTERPRETATION_CMYK;
    default: return VIPS_INTERPRETATION_sRGB;
  }
}

Image toImage(const Raster& r) {
  img::initVips();  // its operation cache is off: files are rewritten under the same name
  // Takes a copy of the samples, so the image does not depend on the raster's lifetime.
  Image raw(vips_image_new_from_memory_copy(r.samples.data(), r.samples.size(), r.width, r.height,
                                            r.bands, VIPS_FORMAT_UCHAR));
  if (!raw) vipsFailed("image from memory");
  VipsImage* out = nullptr;
  if (vips_copy(raw.get(), &out, "interpretation", interpretationOf(r.bands), nullptr) != 0)
    vipsFailed("interpretation");
  // The result keeps its own reference to the image it was made from, so raw can be released on
  // return.
  return Image(out);
}

// Limits come first, since a value such as 260 would otherwise wrap to 4 in the cast.
std::uint8_t clampByte(double v) { return static_cast<std::uint8_t>(std::lround(std::fmin(255, std::fmax(0, v)))); }

}  // namespace

Raster photo(int width, int height, int bands, int phase) {
  Raster r{width, height, bands, {}};
  // One byte per band and pixel, widened to size_t before multiplying so that a large picture does
  // not overflow int.
  r.samples.reserve(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the waves and the tint use the shifted position; the grain takes the phase as a term
      // of its own.
      const double px = x + 3.0 * phase, py = y + 2.0 * phase;
      // A cheap hash gives grain that repeats nowhere in a small picture.
      const double grain = static_cast<double>((x * 7919 + y * 104729 + phase * 31) % 9) - 4;
      // Channels follow one brightness, as in a real scene, with a slow tint of their own.
      const double light = 60 * std::sin(px / 37.0) + 40 * std::cos(py / 23.0) + 15 * std::sin((px + py) / 11.0);
      for (int b = 0; b < bands; ++b) {
        const double tint = 20 * std::sin(px / (53.0 + 17 * b) + py / (71.0 - 9 * b));
        // Later bands are brighter and follow the light more strongly: band 0 is 118 plus 0.8 of
        // it, band 2 is 138 plus all of it. Sums outside a byte are clamped.
        r.samples.push_back(clampByte(118 + 10 * b + light * (0.8 + 0.1 * b) + tint + grain));
      }
    }
  }
  return r;
}

Raster flatColours(int width, int height) {
  static constexpr std::uint8_t kPalette[][3] = {
      {250, 250, 250}, {30, 60, 200}, {220, 40, 40}, {40, 160, 60}, {20, 20, 20}, {240, 200, 30}};
  Raster r{width, height, 3, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The index wraps after six colours: at (120, 16) it is 5 + 2 = 7, which picks entry 1, the
      // blue.
      const auto& c = kPalette[((x / 24) + 2 * (y / 16)) % 6];
      r.samples.insert(r.samples.end(), c, c + 3);
    }
  return r;
}

void savePng(const Raster& raster, const std::string& path, int compression) {
  if (vips_pngsave(toImage(raster).get(), path.c_str(), "compression", compression, nullptr) != 0)
    vipsFailed("pngsave " + path);
}

void savePngWithProfile(const Raster& raster, const std::string& path) {
  if (vips_pngsave(toImage(raster).get(), path.c_str(), "profile", "srgb", nullptr) != 0)
    vipsFailed("pngsave " + path);
}

void saveJpeg(const Raster& raster, const std::string& path, int quality) {
  // No chroma mode is given, so libvips decides from the quality whether to halve the chroma.
  if (vips_jpegsave(toImage(raster).get(), path.c_str(), "Q", quality, nullptr) != 0)
    vipsFailed("jpegsave " + path);
}

void saveAnimatedGif(const std::vector<Raster>& frames, const std::string& path) {
  std::vector<Image> pages;
  // Holds no references of its own; the entries stay valid as long as pages does.
  std::vector<VipsImage*> raw;
  for (const Raster& f : frames) {
    pages.push_back(toImage(f));
    raw.push_back(pages.back().get());
  }
  VipsImage* joined = nullptr;
  if (vips_arrayjoin(raw.data(), &joined, static_cast<int>(raw.size()), "across", 1, nullptr) != 0)
    vipsFailed("arrayjoin");
  Image strip(joined);
  VipsImage* animated = nullptr;
  // The animation fields go on a separate image, so the joined strip keeps its own metadata.
  if (vips_copy(strip.get(), &animated, nullptr) != 0) vipsFailed("copy");
  Image out(animated);
  // The strip is one tall picture until this field marks the page boundaries. All frames need the
  // first one's height for the cuts to fall between them.
  vips_image_set_int(out.get(), "page-height", frames.front().height);
  std::vector<int> delays(frames.size(), 10);
  vips_image_set_array_int(out.get(), "delay", delays.data(), static_cast<int>(delays.size()));
  vips_image_set_int(out.get(), "loop", 0);
  if (vips_gifsave(out.get(), path.c_str(), nullptr) != 0) vipsFailed("gifsave " + path);
}

std::string withChunkAfterHeader(const std::string& png, const std::string& type,
                                 const std::string& data) {
  // That is 33 bytes, where IHDR ends in a PNG whose first chunk it is. The rest of the file
  // follows the new chunk unchanged.
  constexpr size_t kHeaderEnd = 8 + 12 + 13;  // signature, then IHDR with its 13 data bytes
  img::PNGChunk chunk;
  if (chunk.SetType(type)) throw std::runtime_error("bad chunk type " + type);
  chunk.SetData(data);
  return png.substr(0, kHeaderEnd) + chunk.Bytes() + png.substr(kHeaderEnd);
}

Decoded decodeFully(const std::string& path) {
  img::initVips();
  Decoded d;
  // Only the loaders of animated formats take a page count.
  const char* loaderClass = vips_foreign_find_load(path.c_str());
  const bool paged = loaderClass && (std::strstr(loaderClass, "Gif") || std::strstr(loaderClass, "Webp"));
  Image image(paged ? vips_image_new_from_file(path.c_str(), "n", -1, "fail_on", VIPS_FAIL_ON_WARNING,
                                               nullptr)
                    : vips_image_new_from_file(path.c_str(), "fail_on", VIPS_FAIL_ON_WARNING, nullptr));
  double average = 0;
  // The average is there to pull the pixels through the decoder. With warnings set to fail, damage
  // that the loader only warns about also lands here.
  if (!image || vips_avg(image.get(), &average, nullptr) != 0) {
    d.error = vips_error_buffer();
    vips_error_clear();
    return d;
  }
  const char* loader = nullptr;
  // The name belongs to the image, so it is copied into the result before the image is released.
  if (vips_image_get_string(image.get(), VIPS_META_LOADER, &loader) == 0 && loader) d.loader = loader;
  d.ok = true;
  d.width = vips_image_get_width(image.get());
  d.height = vips_image_get_page_height(image.get());
  d.bands = vips_image_get_bands(image.get());
  d.pages = vips_image_get_n_pages(image.get());
  return d;
}

}  // namespace kivo::testing
