// The in-process side of the thumbnail benchmarks, and the image maker and PSNR meter they use.
//
//   kivo_bench_thumbnail images DIR [COUNT]   photo.jpg, photo.png (4000 x 3000), grey.png,
//                                             palette.gif, and COUNT more JPEG/PNG pairs
//                                             (speed-NN.jpg, speed-NN.png) for the speed run
//   kivo_bench_thumbnail thumbs OUTDIR FILE... thumbnails of the files, one after the other on
//                                             this thread, written as OUTDIR/tn_FILENAME.png
//   kivo_bench_thumbnail psnr A B             PSNR in dB of B against A (same size)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "app/util/img/thumbnail.hpp"

namespace {

using kivo::img::Picture;

// For failed libvips calls: prints the library's collected error text after the label and ends the
// program with status 1, so callers need no error path of their own.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << ": " << vips_error_buffer() << "\n";
  std::exit(1);
}

// Adapts the libvips C convention, a status plus an output pointer, to a returned Picture. Inputs
// may be released once the call is over, because a libvips image keeps references to the images it
// is computed from; the chains below rely on this.
template <typename Op>
Picture make(const char* what, Op op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0) fail(what);
  return Picture(out);
}

// Hard edges, as buildings and horizons give: flat rectangles and discs in assorted colours.
void drawShapes(Picture& picture, int seed) {
  // A small generator with its own state, so one seed gives the same shapes on every run. The
  // unsigned arithmetic wraps at 32 bits by design.
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  auto next = [&](int limit) {
    state = state * 1664525u + 1013904223u;
    // The lowest eight bits are dropped because in a generator of this kind they repeat after
    // short periods.
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(limit));
  };
  const int w = picture.width(), h = picture.height();
  for (int i = 0; i < 60; ++i) {
    double ink[3] = {double(next(256)), double(next(256)), double(next(256))};
    // At a width of 4000 the size lies between 20 and 685. The width must be at least 6, or the
    // limit passed to next would be zero. Shapes may reach past the right or bottom edge, where
    // libvips clips them.
    const int x = next(w), y = next(h), size = 20 + next(w / 6);
    const int status = i % 2 ? vips_draw_rect(picture.get(), ink, 3, x, y, size, size / 2 + next(size),
                                              "fill", TRUE, nullptr)
                             : vips_draw_circle(picture.get(), ink, 3, x, y, size / 2, "fill", TRUE, nullptr);
    if (status != 0) fail("draw");
  }
}

// Something like a photograph for a resampler: detail at every scale (octaves of Perlin noise),
// cell edges (Worley noise) and a little sensor noise, different in each colour band.
Picture photograph(int width, int height, int seed) {
  std::vector<Picture> bands;
  for (int band = 0; band < 3; ++band) {
    Picture sum = make("black", [&](VipsImage** o) { return vips_black(o, width, height, nullptr); });
    // Cell sizes in pixels, paired by index with the weights below: the coarsest noise swings by
    // about 70 grey levels either way, the finest by about 6.
    const int cells[] = {640, 160, 40, 10, 3};
    const double weights[] = {70, 35, 18, 10, 6};
    for (int octave = 0; octave < 5; ++octave) {
      Picture noise = make("perlin", [&](VipsImage** o) {
        // Gives each noise layer its own seed: bands are 11 apart and octaves run from 0 to 4, so
        // the offsets within a picture end at 26, below the 101 between two picture seeds.
        return vips_perlin(o, width, height, "cell_size", cells[octave], "seed",
                           seed * 101 + band * 11 + octave, nullptr);
      });
      Picture scaled = make(
          "linear", [&](VipsImage** o) { return vips_linear1(noise.get(), o, weights[octave], 0, nullptr); });
      // The old sum is read while the new image is built and replaced only afterwards. Nothing is
      // computed yet; the loop just lengthens the pipeline.
      sum = make("add", [&](VipsImage** o) { return vips_add(sum.get(), scaled.get(), o, nullptr); });
    }
    Picture edges = make("worley", [&](VipsImage** o) {
      return vips_worley(o, width, height, "cell_size", 300, "seed", seed * 7 + band, nullptr);
    });
    // Worley noise is a distance in pixels, so the factor turns a distance of 200 into 50 grey
    // levels.
    Picture edgeScaled =
        make("linear", [&](VipsImage** o) { return vips_linear1(edges.get(), o, 0.25, 0, nullptr); });
    // The mean also lifts the sum, which so far swings around zero in its Perlin part, to
    // mid-range: 128, 148 and 168 for the three bands.
    Picture grain = make("gaussnoise", [&](VipsImage** o) {
      return vips_gaussnoise(o, width, height, "sigma", 3.0, "mean", 128.0 + 20 * band, "seed", seed + band,
                             nullptr);
    });
    Picture a = make("add", [&](VipsImage** o) { return vips_add(sum.get(), edgeScaled.get(), o, nullptr); });
    bands.push_back(make("add", [&](VipsImage** o) { return vips_add(a.get(), grain.get(), o, nullptr); }));
  }
  VipsImage* parts[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
  Picture joined = make("bandjoin", [&](VipsImage** o) { return vips_bandjoin(parts, o, 3, nullptr); });
  // The sum is floating point and can leave the 8-bit range; the cast clips it to 0 to 255.
  Picture cast = make("cast", [&](VipsImage** o) { return vips_cast_uchar(joined.get(), o, nullptr); });
  // Joined single bands are not marked as colour, so the tag is set here for the savers and colour
  // conversions that follow. The pixels stay as they are.
  Picture tagged = make("copy", [&](VipsImage** o) {
    return vips_copy(cast.get(), o, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  // Runs the whole pipeline once. The drawing calls change pixels in place and need an image held
  // in memory, and later saves then read finished pixels instead of computing the noise again.
  VipsImage* memory = vips_image_copy_memory(tagged.get());
  if (!memory) fail("render");
  Picture picture(memory);
  drawShapes(picture, seed);
  return picture;
}

// Variants of one photograph that differ in every pixel, far cheaper than rendering new ones.
Picture variant(const Picture& base, int i) {
  // Wrapping moves the picture without losing pixels: what leaves one edge returns at the opposite
  // one. Variant 1 moves by 397 and 211, and larger offsets are taken modulo the picture's size.
  Picture moved = make(
      "wrap", [&](VipsImage** o) { return vips_wrap(base.get(), o, "x", 397 * i, "y", 211 * i, nullptr); });
  Picture turned = make("flip", [&](VipsImage** o) {
    return vips_flip(moved.get(), o, i % 2 ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL, nullptr);
  });
  // Brightness changes by -3 to 3 levels: variant 1 gets -2, variant 3 gets 0. The uchar option
  // keeps the result 8-bit and clipped; without it the output would be floating point.
  Picture shifted = make("linear", [&](VipsImage** o) {
    return vips_linear1(turned.get(), o, 1.0, (i % 7) - 3.0, "uchar", TRUE, nullptr);
  });
  // Rendered once here because images saves each variant twice, as JPEG and as PNG.
  VipsImage* memory = vips_image_copy_memory(shifted.get());
  if (!memory) fail("variant");
  return Picture(memory);
}

void saveAs(const Picture& picture, const std::string& path) {
  if (vips_image_write_to_file(picture.get(), path.c_str(), nullptr) != 0) fail("save " + path);
}

int images(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  const Picture photo = photograph(4000, 3000, 1);
  if (vips_jpegsave(photo.get(), (dir + "/photo.jpg").c_str(), "Q", 90, nullptr) != 0) fail("jpeg");
  saveAs(photo, dir + "/photo.png");
  Picture grey = make("grey", [&](VipsImage** o) {
    // The temporary photograph is gone when the lambda returns; the grey image holds its own
    // reference to the pixels.
    return vips_colourspace(photograph(3000, 2000, 2).get(), o, VIPS_INTERPRETATION_B_W, nullptr);
  });
  saveAs(grey, dir + "/grey.png");
  Picture small = make("crop", [&](VipsImage** o) {
    return vips_crop(photograph(1600, 1200, 3).get(), o, 0, 0, 1600, 1200, nullptr);
  });
  // libvips picks the format from the extension, and saving as GIF reduces the picture to a
  // palette of at most 256 colours.
  saveAs(small, dir + "/palette.gif");
  for (int i = 0; i < count; ++i) {
    // Starts at 1 because variant 0 would be neither moved sideways nor down, only flipped and
    // darkened.
    const Picture picture = variant(photo, i + 1);
    char name[32];
    std::snprintf(name, sizeof name, "/speed-%02d", i);
    if (vips_jpegsave(picture.get(), (dir + name + ".jpg").c_str(), "Q", 90, nullptr) != 0) fail("jpeg");
    saveAs(picture, dir + name + ".png");
  }
  return 0;
}

// Stops at the first file that fails and returns 1; thumbnails already written stay.
int thumbs(const std::string& outDir, const std::vector<std::string>& files) {
  for (const auto& file : files) {
    auto thumb = kivo::img::MakeThumbnail(file);
    if (thumb.err) {
      std::cerr << file << ": " << thumb.err.message() << "\n";
      return 1;
    }
    auto bytes = kivo::img::PNGImageToBytes(thumb.out);
    if (bytes.err) {
      std::cerr << file << ": " << bytes.err.message() << "\n";
      return 1;
    }
    // The original extension stays in the name, so photo.jpg and photo.png give tn_photo.jpg.png
    // and tn_photo.png.png. Files of the same name from different folders overwrite each other.
    const std::string name = std::filesystem::path(file).filename().string();
    std::ofstream(outDir + "/tn_" + name + ".png", std::ios::binary) << bytes.out;
  }
  return 0;
}

// Both images as 8-bit sRGB without alpha, so that a grey thumbnail can be held against a grey or
// an RGB reference alike.
Picture comparable(const std::string& path) {
  Picture in = make("load", [&](VipsImage** o) {
    *o = vips_image_new_from_file(path.c_str(), nullptr);
    // This loader returns the image itself, so its null is translated into the status that make
    // expects.
    return *o ? 0 : -1;
  });
  auto toSrgb = [](const Picture& p) {
    return make("srgb", [&](VipsImage** o) {
      return vips_colourspace(p.get(), o, VIPS_INTERPRETATION_sRGB, nullptr);
    });
  };
  if (!vips_image_hasalpha(in.get())) return toSrgb(in);
  // No background is given, so transparent areas are blended onto black, the libvips default.
  return toSrgb(make("flatten", [&](VipsImage** o) { return vips_flatten(in.get(), o, nullptr); }));
}

int psnr(const std::string& a, const std::string& b) {
  const Picture x = comparable(a), y = comparable(b);
  // Checked here because libvips would pad the smaller image with zeros and still yield a number.
  if (x.width() != y.width() || x.height() != y.height()) {
    std::cerr << "sizes differ: " << x.width() << "x" << x.height() << " and " << y.width() << "x"
              << y.height() << "\n";
    return 1;
  }
  // Subtracting 8-bit images gives a signed format, so negative differences survive until they are
  // squared.
  Picture diff = make("subtract", [&](VipsImage** o) { return vips_subtract(x.get(), y.get(), o, nullptr); });
  Picture square =
      make("multiply", [&](VipsImage** o) { return vips_multiply(diff.get(), diff.get(), o, nullptr); });
  double mse = 0;
  // The average runs over all pixels and all three bands, giving one error for the whole picture.
  if (vips_avg(square.get(), &mse, nullptr) != 0) fail("avg");
  // Identical pictures print 99, as the formula would divide by zero. A mean squared error of
  // 65.025 gives a ratio of 1000 and prints 30.00.
  std::printf("%.2f\n", mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::img::initVips();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "images" && argc >= 3) return images(argv[2], argc > 3 ? std::stoi(argv[3]) : 0);
  // With no files after OUTDIR the list is empty and the run succeeds without writing anything.
  if (command == "thumbs" && argc >= 3)
    return thumbs(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (command == "psnr" && argc == 4) return psnr(argv[2], argv[3]);
  std::cerr << "usage: kivo_bench_thumbnail images DIR [COUNT] | thumbs OUTDIR FILE... | psnr A B\n";
  return 2;
}
