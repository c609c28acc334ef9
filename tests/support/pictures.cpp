/*
 * Makes test pictures and reads them back. Raster makers compute plain 8-bit samples, which
 * toImage turns into libvips images for the save functions; pattern and flat build libvips
 * pictures directly, and two small formats are assembled byte by byte. Failed libvips calls mostly
 * end in check, which throws with the library's message, while decodeFully returns the failure as
 * data so that a test can assert on it. libvips works lazily, so the loaders and flat copy their
 * result to memory to have the pixels computed at once.
 */
#include "support/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <zlib.h>

#include "app/util/img/png_meta.hpp"

namespace kivo::testing {
namespace {

// Frees memory that libvips allocates for its caller, such as messages, pixel buffers and point
// values.
struct GFree {
  void operator()(void* memory) const noexcept { g_free(memory); }
};

// A fixture that cannot be made is a broken test set-up, not a finding about the code under test.
void check(int status, std::string_view what) {
  if (status == 0) return;
  // This call also empties libvips' error buffer, so a later failure does not repeat this message.
  std::unique_ptr<char, GFree> message(vips_error_buffer_copy());
  throw std::runtime_error(std::string(what) + ": " + (message ? message.get() : "libvips failed"));
}

// Runs one libvips operation, op(&out), and owns what it made.
template <typename Op>
img::Picture make(std::string_view what, Op op) {
  VipsImage* out = nullptr;
  const int status = op(&out);
  // Takes ownership before the status is checked, so an image is released even when check throws.
  img::Picture picture(out);
  check(status, what);
  return picture;
}

// Size is in bytes. The samples are copied, so the caller's buffer may go away afterwards; the
// second step then labels the copy with its colour space, which bare samples do not carry.
img::Picture fromMemory(const void* data, size_t size, int width, int height, int bands,
                        VipsBandFormat format, VipsInterpretation interpretation) {
  img::initVips();
  VipsImage* raw = vips_image_new_from_memory_copy(data, size, width, height, bands, format);
  img::Picture copied(raw);
  check(raw ? 0 : -1, "image from memory");
  return make("set interpretation", [&](VipsImage** out) {
    return vips_copy(copied.get(), out, "interpretation", interpretation, nullptr);
  });
}

// Counts colour bands only: grey with alpha still passes 1 here.
VipsInterpretation interpretationFor(int colourBands, VipsBandFormat format) {
  const bool wide = format == VIPS_FORMAT_USHORT;
  if (colourBands == 1) return wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
  return wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
}

template <typename T>
std::vector<T> patternSamples(int width, int height, int colourBands, bool alpha, double max) {
  const int bands = colourBands + (alpha ? 1 : 0);
  std::vector<T> samples(static_cast<size_t>(width) * height * bands);
  // At least 1, so a picture one pixel wide or high does not divide by zero.
  const double wx = std::max(1, width - 1), hy = std::max(1, height - 1);
  size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Left to right, top to bottom and diagonal, each from 0 to 1. Colour bands take them in
      // that order, while a single grey band takes the diagonal so that it varies both ways. With
      // width 5 and max 255, the first ramp at x = 1 is 0.25 and is stored as 64.
      const double ramps[3] = {x / wx, y / hy, (x + y) / (wx + hy)};
      for (int b = 0; b < colourBands; ++b)
        samples[i++] = static_cast<T>(max * ramps[colourBands == 1 ? 2 : b] + 0.5);
      // The half is rounded down: at width 5, columns 0 and 1 are opaque and 2 to 4 are
      // transparent.
      if (alpha) samples[i++] = static_cast<T>(x < width / 2 ? max : 0);
    }
  return samples;
}

// Most significant byte first, the order PNG uses for its integers.
void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Least significant byte first, as BMP wants it: 70 in 4 bytes becomes 46 00 00 00 in hex.
void putLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The length counts the data alone, but the checksum covers type and data together, hence the
// joined body.
void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  putU32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putU32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string deflateAll(const std::string& raw) {
  // Starts as the largest size the compressed data can need. compress2 replaces it with the size
  // used, and the string is cut to that.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 9) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  out.resize(size);
  return out;
}

VipsInterpretation interpretationOf(int bands) {
  switch (bands) {
    case 1: return VIPS_INTERPRETATION_B_W;
    case 4: return VIPS_INTERPRETATION_CMYK;
    default: return VIPS_INTERPRETATION_sRGB;
  }
}

// The raster must hold width x height x bands samples, each of one byte, so the sample count is
// also the byte count.
img::Picture toImage(const Raster& r) {
  return fromMemory(r.samples.data(), r.samples.size(), r.width, r.height, r.bands, VIPS_FORMAT_UCHAR,
                    interpretationOf(r.bands));
}

// Clamps before rounding, so the cast cannot wrap: -3.2 gives 0, 254.6 gives 255 and 300 gives
// 255.
std::uint8_t clampByte(double v) {
  return static_cast<std::uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
}

}  // namespace

Raster photo(int width, int height, int bands, int phase) {
  Raster r{width, height, bands, {}};
  r.samples.reserve(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each phase moves the waves by 3 columns and 2 rows: phase 1 at (0, 0) has the brightness
      // wave that phase 0 has at (3, 2). The same arguments give the same picture, as nothing here
      // is random.
      const double px = x + 3.0 * phase, py = y + 2.0 * phase;
      // A cheap hash gives grain that repeats nowhere in a small picture.
      const double grain = static_cast<double>((x * 7919 + y * 104729 + phase * 31) % 9) - 4;
      // Channels follow one brightness, as in a real scene, with a slow tint of their own.
      const double light =
          60 * std::sin(px / 37.0) + 40 * std::cos(py / 23.0) + 15 * std::sin((px + py) / 11.0);
      for (int b = 0; b < bands; ++b) {
        // The wavelengths depend on the band, so the channels drift apart slowly and are not
        // scaled copies of each other.
        const double tint = 20 * std::sin(px / (53.0 + 17 * b) + py / (71.0 - 9 * b));
        r.samples.push_back(clampByte(118 + 10 * b + light * (0.8 + 0.1 * b) + tint + grain));
      }
    }
  }
  return r;
}

Raster flatColours(int width, int height) {
  static constexpr std::uint8_t kPalette[][3] = {{250, 250, 250}, {30, 60, 200}, {220, 40, 40},
                                                 {40, 160, 60},   {20, 20, 20},  {240, 200, 30}};
  Raster r{width, height, 3, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Blocks are 24 x 16 pixels. A step right moves one colour on and a step down moves two, so
      // blocks that share an edge differ. Pixel (30, 20) gives 1 + 2 = 3, the green.
      const auto& c = kPalette[((x / 24) + 2 * (y / 16)) % 6];
      r.samples.insert(r.samples.end(), c, c + 3);
    }
  return r;
}

void savePng(const Raster& raster, const std::string& path, int compression) {
  check(vips_pngsave(toImage(raster).get(), path.c_str(), "compression", compression, nullptr),
        "pngsave " + path);
}

void savePngWithProfile(const Raster& raster, const std::string& path) {
  check(vips_pngsave(toImage(raster).get(), path.c_str(), "profile", "srgb", nullptr), "pngsave " + path);
}

void saveJpeg(const Raster& raster, const std::string& path, int quality, bool halveChroma) {
  // Stated outright because libvips' automatic mode chooses by quality, which would tie the chroma
  // layout to Q.
  const VipsForeignSubsample subsample = halveChroma ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF;
  check(
      vips_jpegsave(toImage(raster).get(), path.c_str(), "Q", quality, "subsample_mode", subsample, nullptr),
      "jpegsave " + path);
}

void saveAnimatedGif(const std::vector<Raster>& frames, const std::string& path) {
  std::vector<img::Picture> pages;
  // Borrowed pointers for the C call; pages owns the images and must outlive the join.
  std::vector<VipsImage*> raw;
  for (const Raster& f : frames) {
    pages.push_back(toImage(f));
    raw.push_back(pages.back().get());
  }
  // One image per row stacks the frames downwards, the layout libvips uses for animations.
  img::Picture strip = make("arrayjoin", [&](VipsImage** out) {
    return vips_arrayjoin(raw.data(), out, static_cast<int>(raw.size()), "across", 1, nullptr);
  });
  img::Picture out = make("copy", [&](VipsImage** o) { return vips_copy(strip.get(), o, nullptr); });
  // Tells the saver where to cut the strip: three frames of 20 rows make 60 rows, cut every 20.
  // The frame list must not be empty, since the first frame gives the height.
  vips_image_set_int(out.get(), "page-height", frames.front().height);
  // Delays are in milliseconds, one per frame; the loop count of 0 below means endless repetition.
  std::vector<int> delays(frames.size(), 10);
  vips_image_set_array_int(out.get(), "delay", delays.data(), static_cast<int>(delays.size()));
  vips_image_set_int(out.get(), "loop", 0);
  check(vips_gifsave(out.get(), path.c_str(), nullptr), "gifsave " + path);
}

std::string withChunkAfterHeader(const std::string& png, const std::string& type, const std::string& data) {
  // The 12 bytes are the chunk's length, type and checksum, 4 each, so the new chunk goes in at
  // offset 33. Input shorter than that makes the second substr throw.
  constexpr size_t kHeaderEnd = 8 + 12 + 13;  // signature, then IHDR with its 13 data bytes
  img::PNGChunk chunk;
  // SetType returns true for a type it refuses.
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
  img::Picture image(
      paged ? vips_image_new_from_file(path.c_str(), "n", -1, "fail_on", VIPS_FAIL_ON_WARNING, nullptr)
            : vips_image_new_from_file(path.c_str(), "fail_on", VIPS_FAIL_ON_WARNING, nullptr));
  double average = 0;
  // Opening a file mostly reads its header. Averaging needs every pixel of the opened image, so it
  // forces the decode; the value itself is not used.
  if (!image || vips_avg(image.get(), &average, nullptr) != 0) {
    d.error = vips_error_buffer();
    // The message has been copied, and clearing it keeps it out of the next failure's text.
    vips_error_clear();
    return d;
  }
  const char* loader = nullptr;
  if (vips_image_get_string(image.get(), VIPS_META_LOADER, &loader) == 0 && loader) d.loader = loader;
  d.ok = true;
  d.width = vips_image_get_width(image.get());
  // The height of one page, not of the whole strip: three loaded pages of 20 rows give 20.
  d.height = vips_image_get_page_height(image.get());
  d.bands = vips_image_get_bands(image.get());
  d.pages = vips_image_get_n_pages(image.get());
  return d;
}

img::Picture pattern(int width, int height, int colourBands, bool alpha, VipsBandFormat format) {
  const int bands = colourBands + (alpha ? 1 : 0);
  const VipsInterpretation interpretation = interpretationFor(colourBands, format);
  if (format == VIPS_FORMAT_USHORT) {
    auto samples = patternSamples<std::uint16_t>(width, height, colourBands, alpha, 65535);
    // The size is wanted in bytes, and each of these samples takes two.
    return fromMemory(samples.data(), samples.size() * 2, width, height, bands, format, interpretation);
  }
  auto samples = patternSamples<std::uint8_t>(width, height, colourBands, alpha, 255);
  // Formats other than USHORT end up here and give an 8-bit picture.
  return fromMemory(samples.data(), samples.size(), width, height, bands, VIPS_FORMAT_UCHAR, interpretation);
}

img::Picture flat(int width, int height, const std::vector<double>& pixel, VipsBandFormat format,
                  VipsInterpretation interpretation) {
  img::initVips();
  const int bands = static_cast<int>(pixel.size());
  img::Picture base =
      make("black", [&](VipsImage** out) { return vips_black(out, width, height, "bands", bands, nullptr); });
  const std::vector<double> ones(pixel.size(), 1.0);
  // Computes 0 x 1 + pixel for each band, which sets the colour. The result is floating point, so
  // the cast that follows brings it to the requested format.
  img::Picture coloured = make("linear", [&](VipsImage** out) {
    return vips_linear(base.get(), out, ones.data(), pixel.data(), bands, nullptr);
  });
  img::Picture typed =
      make("cast", [&](VipsImage** out) { return vips_cast(coloured.get(), out, format, nullptr); });
  img::Picture tagged = make("copy", [&](VipsImage** out) {
    return vips_copy(typed.get(), out, "interpretation", interpretation, nullptr);
  });
  return img::Picture(vips_image_copy_memory(tagged.get()));
}

void save(const img::Picture& picture, const std::string& path, Kind kind) {
  // Stays a failure if kind matches no case.
  int status = -1;
  switch (kind) {
    case Kind::Png: status = vips_pngsave(picture.get(), path.c_str(), nullptr); break;
    case Kind::PalettePng:
      status = vips_pngsave(picture.get(), path.c_str(), "palette", TRUE, nullptr);
      break;
    case Kind::Jpeg: status = vips_jpegsave(picture.get(), path.c_str(), "Q", 92, nullptr); break;
    case Kind::Gif: status = vips_gifsave(picture.get(), path.c_str(), nullptr); break;
  }
  check(status, "save " + path);
}

void saveAnimatedGif(int width, int height, const std::vector<std::vector<double>>& frameColours,
                     const std::string& path) {
  std::vector<Raster> frames;
  for (const auto& colour : frameColours) {
    // The number of values in a colour sets the bands: one makes a grey frame, three an RGB one.
    Raster& frame = frames.emplace_back(Raster{width, height, static_cast<int>(colour.size()), {}});
    frame.samples.reserve(static_cast<size_t>(width) * height * colour.size());
    // Values are cut to whole bytes, not rounded or clamped, so they should lie within 0 to 255.
    for (int i = 0; i < width * height; ++i)
      for (double value : colour) frame.samples.push_back(static_cast<std::uint8_t>(value));
  }
  saveAnimatedGif(frames, path);
}

std::string pngBytes(int width, int height, bool completePixels) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  putU32(ihdr, static_cast<std::uint32_t>(width));
  putU32(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, progressive off
  pngChunk(out, "IHDR", ihdr);
  const size_t rows = completePixels ? static_cast<size_t>(height) : 1;
  // Each row is one filter byte plus one byte per pixel, all zero, so the picture is black. A
  // complete 4 x 3 picture has 3 x 5 = 15 bytes before compression; the incomplete one has just
  // its first row.
  pngChunk(out, "IDAT", deflateAll(std::string(rows * (static_cast<size_t>(width) + 1), '\0')));
  pngChunk(out, "IEND", "");
  return out;
}

std::string bmpBytes() {
  std::string out = "BM";
  // File header, info header and pixels: 70 bytes in all. The pixels start at 54, written two
  // lines below.
  putLe(out, 14 + 40 + 16, 4);
  putLe(out, 0, 4);
  putLe(out, 14 + 40, 4);
  for (std::uint32_t v : {40u, 2u, 2u}) putLe(out, v, 4);
  putLe(out, 1, 2);   // planes
  putLe(out, 24, 2);  // bits per pixel
  for (std::uint32_t v : {0u, 16u, 2835u, 2835u, 0u, 0u}) putLe(out, v, 4);
  // Pixels are stored blue, green, red: one red, then one white. The 6 bytes of a row are padded
  // to 8, as BMP rows fill multiples of 4, which makes the 16 pixel bytes.
  for (int row = 0; row < 2; ++row) out += std::string("\x00\x00\xff\xff\xff\xff\x00\x00", 8);
  return out;
}

img::Picture load(const std::string& path) {
  img::initVips();
  img::Picture lazy(vips_image_new_from_file(path.c_str(), nullptr));
  check(lazy ? 0 : -1, "load " + path);
  // Computes the pixels now, so the file can be rewritten or removed without changing the picture.
  VipsImage* memory = vips_image_copy_memory(lazy.get());
  check(memory ? 0 : -1, "decode " + path);
  return img::Picture(memory);
}

img::Picture loadBuffer(std::string_view bytes) {
  img::initVips();
  // libvips reads from the caller's bytes without copying them. The memory copy below ends that
  // dependence before the function returns.
  img::Picture lazy(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  check(lazy ? 0 : -1, "load buffer");
  VipsImage* memory = vips_image_copy_memory(lazy.get());
  check(memory ? 0 : -1, "decode buffer");
  return img::Picture(memory);
}

// These are raw bytes, not samples: a 16-bit picture gives two per sample.
std::vector<std::uint8_t> pixels(const img::Picture& picture) {
  size_t size = 0;
  std::unique_ptr<void, GFree> memory(vips_image_write_to_memory(picture.get(), &size));
  check(memory ? 0 : -1, "write to memory");
  const auto* bytes = static_cast<const std::uint8_t*>(memory.get());
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::vector<double> pixelAt(const img::Picture& picture, int x, int y) {
  double* values = nullptr;
  int n = 0;
  check(vips_getpoint(picture.get(), &values, &n, x, y, nullptr), "getpoint");
  // The array belongs to the caller; this frees it once the values have been copied.
  std::unique_ptr<double, GFree> owned(values);
  return std::vector<double>(values, values + n);
}

}  // namespace kivo::testing
