// For bench/quality: reads "ORIGINAL<TAB>RESULT" lines on standard input and prints, for each,
// "ssim psnr exif_had exif_kept icc_had icc_kept identical": the SSIM (Gaussian window, sigma 1.5)
// and the PSNR of the luma (BT.601) of the result against the original, both flattened on white,
// whether each had an EXIF block and an ICC profile (JPEG APP1/APP2, PNG eXIf/iCCP), and 1 when
// every sample of every page is the same (both widened to 16-bit RGB with alpha when they are
// stored differently). A GIF's scores are of its first frame. A pair that cannot be compared
// prints "nan nan" for the first two and 0 for the last.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <vips/vips8>

using vips::VImage;

namespace {

struct Blocks {
  bool exif = false;
  bool icc = false;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned be(std::string_view b, size_t at, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

Blocks blocksOf(const std::string& file) {
  Blocks found;
  std::string_view b = file;
  if (b.substr(0, 8) == "\x89PNG\r\n\x1a\n") {
    for (size_t at = 8; at + 8 <= b.size();) {
      const unsigned n = be(b, at, 4);
      const std::string_view type = b.substr(at + 4, 4);
      found.exif |= type == "eXIf";
      found.icc |= type == "iCCP";
      if (type == "IEND") break;
      at += 12 + static_cast<size_t>(n);
    }
  } else if (b.substr(0, 2) == "\xff\xd8") {
    for (size_t at = 2; at + 4 <= b.size() && static_cast<unsigned char>(b[at]) == 0xFF;) {
      const unsigned marker = static_cast<unsigned char>(b[at + 1]);
      const unsigned n = be(b, at + 2, 2);
      found.exif |= marker == 0xE1 && b.substr(at + 4, 6) == std::string_view("Exif\0\0", 6);
      found.icc |= marker == 0xE2 && b.substr(at + 4, 12) == std::string_view("ICC_PROFILE\0", 12);
      if (marker == 0xDA) break;
      at += 2 + n;
    }
  }
  return found;
}

VImage luma(const std::string& path) {
  VImage in = VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM));
  if (in.interpretation() == VIPS_INTERPRETATION_CMYK) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
  const double white = in.format() == VIPS_FORMAT_USHORT ? 65535 : 255;
  if (in.has_alpha())
    in = in.flatten(VImage::option()->set("background", std::vector<double>(in.bands() - 1, white)));
  in = in.cast(VIPS_FORMAT_FLOAT);
  if (white != 255) in = in * (255 / white);
  if (in.bands() >= 3) return in[0] * 0.299 + in[1] * 0.587 + in[2] * 0.114;
  return in[0];
}

VImage blur(const VImage& in) {
  return in.gaussblur(1.5, VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
}

VImage allPages(const std::string& path) {
  return VImage::new_from_file(path.c_str(),
                               VImage::option()->set("n", -1)->set("access", VIPS_ACCESS_SEQUENTIAL));
}

VImage widened(VImage in) {
  if (in.bands() < 3)
    in = in.colourspace(in.format() == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                          : VIPS_INTERPRETATION_sRGB);
  if (in.format() == VIPS_FORMAT_UCHAR) in = (in.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT);
  if (in.bands() == 3) in = in.bandjoin_const({65535});
  return in;
}

bool identical(const std::string& original, const std::string& result) {
  try {
    VImage a = allPages(original), b = allPages(result);
    if (a.width() != b.width() || a.height() != b.height()) return false;
    if (a.bands() != b.bands() || a.format() != b.format()) {
      a = widened(a);
      b = widened(b);
    }
    return (a != b).max() == 0;
  } catch (const vips::VError& e) {
    std::cerr << original << ": " << e.what();
    return false;
  }
}

void compare(const std::string& original, const std::string& result) {
  double ssim = NAN, psnr = NAN;
  try {
    VImage a = luma(original).copy_memory();
    VImage b = luma(result).copy_memory();
    if (a.width() == b.width() && a.height() == b.height()) {
      constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
      VImage ma = blur(a), mb = blur(b);
      VImage saa = blur(a * a) - ma * ma, sbb = blur(b * b) - mb * mb, sab = blur(a * b) - ma * mb;
      VImage map = ((ma * mb * 2 + c1) * (sab * 2 + c2)) / ((ma * ma + mb * mb + c1) * (saa + sbb + c2));
      ssim = map.avg();
      const double mse = ((a - b) * (a - b)).avg();
      psnr = mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    }
  } catch (const vips::VError& e) { std::cerr << original << ": " << e.what(); }
  const Blocks had = blocksOf(readAll(original)), kept = blocksOf(readAll(result));
  std::printf("%.5f %.3f %d %d %d %d %d\n", ssim, psnr, had.exif, had.exif && kept.exif, had.icc,
              had.icc && kept.icc, identical(original, result));
  std::fflush(stdout);
}

}  // namespace

int main(int, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    compare(line.substr(0, tab), line.substr(tab + 1));
  }
  return 0;
}
