/*
 * Decides whether two image files show the same pixels by building a lazy libvips pipeline for
 * each and reducing their difference to one number. Sizes are compared first, over all pages, and
 * only if bands or sample format differ are both sides brought to 16-bit RGB with alpha. The
 * pixels are then streamed through a not-equal test whose maximum gives the answer, so damaged
 * pixel data may fail only at that last step.
 */
#include "app/util/img/same_pixels.hpp"

#include <vips/vips.h>

#include "app/util/img/thumbnail.hpp"
#include "app/util/img/vips_detail.hpp"

namespace kivo::img {

const Error ErrPixelsDiffer = Error::New("the result's pixels differ from the original's");

namespace {

// What we were doing, then what libvips says went wrong.
Error failedTo(const std::string& what) {
  return Errorf("{}: {}", what, vipsError("no reason given").message());
}

// Every page, streamed top to bottom: memory stays bounded whatever the size.
Result<Picture> openPages(const std::string& path) {
  // Without "n" the loader takes one page, but the header still gives the full count.
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) return {{}, failedTo("decode " + path)};
  Picture all(image);
  if (vips_image_get_n_pages(all.get()) <= 1) return {std::move(all), {}};
  // With "n" at -1 libvips stacks the pages in one tall image: 10 frames of 50 rows become 500
  // rows.
  image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "n", -1, nullptr);
  if (image == nullptr) return {{}, failedTo("decode " + path)};
  return {Picture(image), {}};
}

// One step of the normalisation; the picture stays as it was when the step fails.
template <typename Step>
Error apply(Picture& picture, Step step) {
  VipsImage* out = nullptr;
  if (step(picture.get(), &out) != 0) return failedTo("compare");
  // The new image holds its own reference to its input, so ours can be dropped here.
  picture = Picture(out);
  return {};
}

// 16-bit RGB with alpha, the widest form either side can take, scaled so that values compare.
Error widen(Picture& p) {
  if (vips_image_get_bands(p.get()) < 3)
    if (Error err = apply(p, [](VipsImage* in, VipsImage** out) {
          return vips_colourspace(in, out,
                                  vips_image_get_format(in) == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                                                  : VIPS_INTERPRETATION_sRGB,
                                  nullptr);
        }))
      return err;
  if (vips_image_get_format(p.get()) == VIPS_FORMAT_UCHAR) {
    if (Error err =
            apply(p, [](VipsImage* in, VipsImage** out) { return vips_cast_ushort(in, out, nullptr); }))
      return err;
    // 8-bit white must become 16-bit white: 255 * 257 = 65535, and 128 becomes 32896. vips_linear1
    // gives float, hence the cast back.
    if (Error err = apply(p, [](VipsImage* in, VipsImage** out) {
          VipsImage* scaled = nullptr;
          if (vips_linear1(in, &scaled, 257.0, 0.0, nullptr) != 0) return -1;
          const int rc = vips_cast_ushort(scaled, out, nullptr);
          g_object_unref(scaled);
          return rc;
        }))
      return err;
  }
  if (vips_image_get_bands(p.get()) == 3)
    return apply(
        p, [](VipsImage* in, VipsImage** out) { return vips_bandjoin_const1(in, out, 65535.0, nullptr); });
  return {};
}

bool sameShape(VipsImage* a, VipsImage* b) {
  return vips_image_get_bands(a) == vips_image_get_bands(b) &&
         vips_image_get_format(a) == vips_image_get_format(b);
}

}  // namespace

Error samePixels(const std::string& original, const std::string& result) {
  initVips();
  Result<Picture> a = openPages(original), b = openPages(result);
  if (a.err) return a.err;
  if (b.err) return b.err;
  if (vips_image_get_width(a.out.get()) != vips_image_get_width(b.out.get()) ||
      vips_image_get_height(a.out.get()) != vips_image_get_height(b.out.get()))
    return ErrPixelsDiffer;
  if (!sameShape(a.out.get(), b.out.get())) {
    if (Error err = widen(a.out)) return err;
    if (Error err = widen(b.out)) return err;
    // vips_relational would promote unlike formats itself, without scaling the values, so they
    // must not reach it.
    if (!sameShape(a.out.get(), b.out.get())) return ErrPixelsDiffer;
  }
  VipsImage* unequal = nullptr;
  if (vips_relational(a.out.get(), b.out.get(), &unequal, VIPS_OPERATION_RELATIONAL_NOTEQ, nullptr) != 0)
    return failedTo("compare");
  Picture differences(unequal);
  double most = 0;
  // An unequal sample is 255 and an equal one 0, so a maximum of 0 means no difference anywhere.
  // Finding it pulls the pixels through both decoders.
  if (vips_max(differences.get(), &most, nullptr) != 0) return failedTo("compare " + result);
  return most == 0 ? Error{} : ErrPixelsDiffer;
}

}  // namespace kivo::img
