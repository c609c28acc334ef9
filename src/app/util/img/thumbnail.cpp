#include "app/util/img/thumbnail.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>

#include <vips/vips.h>

#include "app/util/img/format.hpp"
#include "app/util/img/vips_detail.hpp"
#include "app/util/user_file.hpp"
#include "app/util/util.hpp"

namespace kivo::img {

const Error ErrNoThumbnail = Error::New("image should not produce thumbnail");
const Error ErrUnknownFormat = Error::New("image: unknown format");

namespace {

const Error ErrFileChanged = Error::New("image: file changed while it was read");

enum class Loader { Png, Jpeg, Gif };

struct LoaderInfo {
  std::string_view sniffed;  // DetectBytesFormat's name
  Loader loader;
  std::string_view name;  // the decoder's own name for the format
};
constexpr std::array<LoaderInfo, 3> kLoaders{{
    {kPng, Loader::Png, "png"},
    {kJpg, Loader::Jpeg, "jpeg"},
    {kGif, Loader::Gif, "gif"},
}};

// Picks the decoder by the file's leading bytes, whatever the file is called, so that libvips
// (which knows dozens of formats) only ever sees the three we serve.
Result<const LoaderInfo*> sniffLoader(const std::string& path) {
  Result<util::OpenedFile> file = util::openUserFile(path);
  if (file.err) return {nullptr, file.err};
  const std::string sniffed = DetectBytesFormat(util::readHead(file.out.fd.get(), 4));
  for (const auto& info : kLoaders)
    if (info.sniffed == sniffed) return {&info, {}};
  return {nullptr, ErrUnknownFormat};
}

// A lazy image: libvips reads the header now and the pixels only when something pulls them,
// streaming top to bottom so that a large source is never held whole in memory.
Result<Ref<VipsImage>> openImage(const std::string& path, Loader loader, int jpegShrink) {
  // Opened here rather than by libvips, which would wait on a FIFO; libvips keeps a copy of the
  // descriptor.
  Result<util::OpenedFile> file = util::openUserFile(path);
  if (file.err) return {nullptr, file.err};
  Ref<VipsSource> source(vips_source_new_from_descriptor(file.out.fd.get()));
  if (!source) return {nullptr, vipsError("open " + path)};
  VipsImage* out = nullptr;
  int status = -1;
  switch (loader) {
    case Loader::Png:
      status = vips_pngload_source(source.get(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                   VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case Loader::Jpeg:
      status = vips_jpegload_source(source.get(), &out, "shrink", jpegShrink, "access",
                                    VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
    case Loader::Gif:  // page 0, one page: the first frame
      status = vips_gifload_source(source.get(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                   VIPS_FAIL_ON_TRUNCATED, nullptr);
      break;
  }
  Ref<VipsImage> image(out);
  if (status != 0) return {nullptr, vipsError("image: bad header")};
  return {std::move(image), {}};
}

// A file's decoder, chosen by its leading bytes, and its lazy image with the header read.
struct Opened {
  const LoaderInfo* loader;
  Ref<VipsImage> image;
};

Result<Opened> openSniffed(const std::string& path) {
  auto sniffed = sniffLoader(path);
  if (sniffed.err) return {{}, sniffed.err};
  auto image = openImage(path, sniffed.out->loader, 1);
  if (image.err) return {{}, image.err};
  return {{sniffed.out, std::move(image.out)}, {}};
}

// The largest JPEG scale-down (1/2, 1/4, 1/8) that still leaves at least twice the target on
// each axis, so that the Mitchell pass afterwards still does the filtering. libvips drops the
// partial last block, so the scaled size is rounded down.
int jpegShrinkFor(Size source, Size target) {
  for (int shrink : {8, 4, 2}) {
    if (source.width / shrink >= 2 * target.width && source.height / shrink >= 2 * target.height)
      return shrink;
  }
  return 1;
}

// One libvips operation from in to a new image; step is called as step(in, &out).
template <typename Step>
Result<Ref<VipsImage>> runStep(const Ref<VipsImage>& in, Step step) {
  VipsImage* out = nullptr;
  const int status = step(in.get(), &out);
  Ref<VipsImage> result(out);
  if (status != 0) return {nullptr, vipsError("image: processing failed")};
  return {std::move(result), {}};
}

// Printers and some scanners write CMYK JPEGs; a thumbnail is shown on screen, so it becomes sRGB.
Result<Ref<VipsImage>> toScreenColour(Ref<VipsImage> in) {
  if (vips_image_get_interpretation(in.get()) != VIPS_INTERPRETATION_CMYK) return {std::move(in), {}};
  return runStep(in, [](VipsImage* i, VipsImage** o) {
    return vips_colourspace(i, o, VIPS_INTERPRETATION_sRGB, nullptr);
  });
}

// PNG and GIF have no shrink-on-load, so whole blocks are averaged first instead, down to no less
// than this many times the target: what JPEG's DCT scaling does for free. The Mitchell pass that
// follows still does the filtering; a full-size pass would cost more than the decoding.
constexpr int kBoxGap = 3;

// How the decoded image gets to the target size.
struct Fit {
  Size source;  // as the header gave it
  Size target;
  int loadShrink = 1;  // the JPEG loader's scale-down already applied
  bool boxFirst = false;
};

Result<Ref<VipsImage>> boxShrink(const Ref<VipsImage>& in, int hk, int vk) {
  return runStep(in, [hk, vk](VipsImage* i, VipsImage** o) {
    if (hk == 1 && vk == 1) return vips_copy(i, o, nullptr);
    return vips_shrink(i, o, static_cast<double>(hk), static_cast<double>(vk), nullptr);
  });
}

// Mitchell-Netravali (B = C = 1/3), one pass per axis, to exactly the target size.
Result<Ref<VipsImage>> reduceTo(const Ref<VipsImage>& original, const Fit& fit) {
  // The source's extent in the loaded image's pixels. A scaled-down image has lost the partial
  // block at its right and bottom edges; the factors come from the true extent so that every
  // sample stays centred where it belongs, and the edge stands in for the missing sliver.
  const double extentW = static_cast<double>(fit.source.width) / fit.loadShrink;
  const double extentH = static_cast<double>(fit.source.height) / fit.loadShrink;
  const Size target = fit.target;
  const int hk = fit.boxFirst ? std::max(1, static_cast<int>(extentW / (kBoxGap * target.width))) : 1;
  const int vk = fit.boxFirst ? std::max(1, static_cast<int>(extentH / (kBoxGap * target.height))) : 1;
  auto shrunk = boxShrink(original, hk, vk);
  if (shrunk.err) return shrunk;
  const Ref<VipsImage>& in = shrunk.out;
  const double hshrink = std::max(1.0, extentW / hk / target.width);
  const double vshrink = std::max(1.0, extentH / vk / target.height);
  VipsImage* out = nullptr;
  const int status =
      vips_reduce(in.get(), &out, hshrink, vshrink, "kernel", VIPS_KERNEL_MITCHELL, "gap", 0.0, nullptr);
  Ref<VipsImage> reduced(out);
  if (status != 0) return {nullptr, vipsError("image: resampling failed")};
  if (reduced->Xsize == target.width && reduced->Ysize == target.height) return {std::move(reduced), {}};
  // libvips rounds the output size from the float factors; pin it to the exact box size.
  VipsImage* exact = nullptr;
  const int embedded = vips_embed(reduced.get(), &exact, 0, 0, target.width, target.height, "extend",
                                  VIPS_EXTEND_COPY, nullptr);
  Ref<VipsImage> pinned(exact);
  if (embedded != 0) return {nullptr, vipsError("image: resampling failed")};
  return {std::move(pinned), {}};
}

// Brings a float result back to the source's sample format, rounding to nearest: the cast alone
// truncates and would darken every pixel a little.
Result<Ref<VipsImage>> backTo(const Ref<VipsImage>& in, VipsBandFormat format) {
  auto rounded = runStep(in, [](VipsImage* i, VipsImage** o) { return vips_rint(i, o, nullptr); });
  if (rounded.err) return rounded;
  return runStep(rounded.out,
                 [format](VipsImage* i, VipsImage** o) { return vips_cast(i, o, format, nullptr); });
}

// Resampling colour and alpha separately would bleed the colour of invisible pixels into the
// visible ones, so images with alpha are resampled premultiplied and brought back afterwards.
Result<Ref<VipsImage>> resampleWithAlpha(const Ref<VipsImage>& in, const Fit& fit) {
  auto premultiplied =
      runStep(in, [](VipsImage* i, VipsImage** o) { return vips_premultiply(i, o, nullptr); });
  if (premultiplied.err) return premultiplied;
  auto reduced = reduceTo(premultiplied.out, fit);
  if (reduced.err) return reduced;
  auto straight =
      runStep(reduced.out, [](VipsImage* i, VipsImage** o) { return vips_unpremultiply(i, o, nullptr); });
  if (straight.err) return straight;
  return backTo(straight.out, in->BandFmt);
}

// libvips resamples 16-bit samples with 12-bit fixed-point weights, which shifts a flat area by
// up to a few dozen levels; 16-bit sources go through float instead.
Result<Ref<VipsImage>> resampleWide(const Ref<VipsImage>& in, const Fit& fit) {
  auto wide =
      runStep(in, [](VipsImage* i, VipsImage** o) { return vips_cast(i, o, VIPS_FORMAT_FLOAT, nullptr); });
  if (wide.err) return wide;
  auto reduced = reduceTo(wide.out, fit);
  if (reduced.err) return reduced;
  return backTo(reduced.out, in->BandFmt);
}

Result<Ref<VipsImage>> resample(const Ref<VipsImage>& in, const Fit& fit) {
  if (vips_image_hasalpha(in.get())) return resampleWithAlpha(in, fit);
  if (in->BandFmt != VIPS_FORMAT_UCHAR) return resampleWide(in, fit);
  return reduceTo(in, fit);
}

// The EXIF orientation (1 to 8) that libvips read from a JPEG's or PNG's metadata; 1, upright,
// when there is none or it is out of range.
int orientationOf(VipsImage* image) {
  int orientation = 1;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) == 0 ||
      vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) != 0)
    return 1;
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// Orientations 5 to 8 turn the picture a quarter: its shown width is its stored height.
bool swapsAxes(int orientation) { return orientation >= 5; }
Size swapped(Size size) { return {size.height, size.width}; }

// Turns the small result upright (the orientation tag rides along through the pipeline), so that
// only thumbnail pixels are rotated, never the source's.
Result<Ref<VipsImage>> upright(Ref<VipsImage> in, int orientation) {
  if (orientation == 1) return {std::move(in), {}};
  return runStep(in, [](VipsImage* i, VipsImage** o) { return vips_autorot(i, o, nullptr); });
}

// Runs the whole pipeline (decode, resample, colour) into a small memory image; after this the
// source file is closed and nothing refers to it any more.
Result<Picture> materialise(const Ref<VipsImage>& pipeline) {
  VipsImage* memory = vips_image_copy_memory(pipeline.get());
  if (!memory) return {Picture(), vipsError("image: decoding failed")};
  return {Picture(memory), {}};
}

}  // namespace

void initVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kivo") != 0) util::PanicIf(vipsError("libvips: start-up failed"));
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // One worker per operation: the server already runs jobs and requests side by side, each on
    // a thread of its own, and libvips sizes a sequential loader's strip cache by its worker
    // count (about 30 MiB for a 10,000-pixel-wide PNG on 15 cores, for every image at once).
    vips_concurrency_set(1);
  });
}

void Picture::Unref::operator()(VipsImage* image) const noexcept {
  if (image) g_object_unref(image);
}

int Picture::width() const noexcept { return image_ ? vips_image_get_width(image_.get()) : 0; }
int Picture::height() const noexcept { return image_ ? vips_image_get_height(image_.get()) : 0; }
int Picture::bands() const noexcept { return image_ ? vips_image_get_bands(image_.get()) : 0; }

Size thumbnailSize(Size source) {
  if (source.width <= kThumbnailBox && source.height <= kThumbnailBox) return source;
  std::int64_t w = source.width;
  std::int64_t h = source.height;
  if (w > kThumbnailBox) {
    h = std::max<std::int64_t>(1, h * kThumbnailBox / w);
    w = kThumbnailBox;
  }
  if (h > kThumbnailBox) {
    w = std::max<std::int64_t>(1, w * kThumbnailBox / h);
    h = kThumbnailBox;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

DecodeConfigResult readDecodeConfig(const std::string& path) {
  initVips();
  auto opened = openSniffed(path);
  if (opened.err) return {{}, "", opened.err};
  VipsImage* header = opened.out.image.get();
  DecodeConfig config{vips_image_get_width(header), vips_image_get_height(header),
                      vips_image_get_bands(header),
                      vips_enum_nick(VIPS_TYPE_INTERPRETATION, vips_image_get_interpretation(header))};
  return {std::move(config), std::string(opened.out.loader->name), {}};
}

Result<Picture> MakeThumbnail(const std::string& path) {
  initVips();
  auto opened = openSniffed(path);  // the header now, the pixels when the pipeline pulls them
  if (opened.err) return {Picture(), opened.err};
  const Size source{vips_image_get_width(opened.out.image.get()),
                    vips_image_get_height(opened.out.image.get())};
  if (static_cast<std::int64_t>(source.width) * source.height > kThumbnailPixelLimit)
    return {Picture(), ErrNoThumbnail};

  // The box rule applies to the picture as it is shown; the resampling works on the stored
  // pixels, so the target is turned back to their orientation.
  const int orientation = orientationOf(opened.out.image.get());
  const bool turned = swapsAxes(orientation);
  const Size shownTarget = thumbnailSize(turned ? swapped(source) : source);
  const Size target = turned ? swapped(shownTarget) : shownTarget;
  const bool fits = target == source;
  const bool jpeg = opened.out.loader->loader == Loader::Jpeg;
  const int shrink = jpeg && !fits ? jpegShrinkFor(source, target) : 1;
  Result<Ref<VipsImage>> fitted{std::move(opened.out.image), {}};
  if (shrink > 1) {
    // The JPEG decoder scales down as it reads, so the file is opened again; one swapped in
    // since must not slip past the pixel limit.
    fitted = openImage(path, Loader::Jpeg, shrink);
    if (fitted.err) return {Picture(), fitted.err};
    if (fitted.out->Xsize != source.width / shrink || fitted.out->Ysize != source.height / shrink)
      return {Picture(), ErrFileChanged};
  }
  if (!fits) fitted = resample(fitted.out, {source, target, shrink, !jpeg});
  if (fitted.err) return {Picture(), fitted.err};
  auto coloured = toScreenColour(std::move(fitted.out));
  if (coloured.err) return {Picture(), coloured.err};
  auto shown = upright(std::move(coloured.out), orientation);
  if (shown.err) return {Picture(), shown.err};
  return materialise(shown.out);
}

Result<std::string> PNGImageToBytes(const Picture& picture) {
  if (!picture) return {"", Error::New("png: no image to encode")};
  void* buffer = nullptr;
  size_t length = 0;
  const int status = vips_pngsave_buffer(picture.get(), &buffer, &length, "strip", TRUE, nullptr);
  std::unique_ptr<void, GFree> owned(buffer);
  if (status != 0) return {"", vipsError("png: encoding failed")};
  return {std::string(static_cast<const char*>(buffer), length), {}};
}

}  // namespace kivo::img
