// The project's JPEG re-encoder, run as the recipes run it, with its output inspected marker by
// marker.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "support/fake_tools.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

using namespace std::string_literals;

// Runs the encoder that was built with the project, not a fake, so the checks below look at real
// JPEG bytes from its standard output.
ToolRun cjpeg(const std::vector<std::string>& args) { return runBuiltTool("cjpeg-mod", args); }

// The segments before the scan data: marker code → payloads in file order.
std::multimap<int, std::string> segments(const std::string& jpeg) {
  // A multimap keeps entries with equal keys in insertion order, so equal_range on one marker
  // yields its segments in file order. The table and marker checks rely on that.
  std::multimap<int, std::string> found;
  size_t at = 2;  // after SOI
  // Four bytes are needed to read a header: 0xFF, the marker code and two length bytes. Input that
  // is empty or runs out ends the loop and gives whatever was found so far.
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const int marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The length is big-endian and counts its own two bytes but not the marker. A segment with one
    // 8-bit table has length 67, so its payload is 65 bytes and the next marker sits 69 bytes on.
    const size_t length =
        static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
    found.emplace(marker, jpeg.substr(at + 4, length - 2));
    // Entropy-coded data follows the scan header without a length, so the walk cannot step past
    // it. In a progressive file, segments between later scans are therefore not collected.
    if (marker == 0xDA) break;  // start of scan
    at += 2 + length;
  }
  return found;
}

// Indexed by position in the file, it gives row * 8 + column. Position 2 maps to 8, the first
// entry of the second row.
constexpr std::array<int, 64> kZigzagToNatural{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

using Table = std::array<int, 64>;

// The 8-bit tables of the DQT segments, by slot, in natural order.
std::map<int, Table> quantTables(const std::string& jpeg) {
  std::map<int, Table> tables;
  auto all = segments(jpeg);
  for (auto [it, end] = all.equal_range(0xDB); it != end; ++it) {
    const std::string& p = it->second;
    // One segment may hold several tables back to back, each a slot byte followed by 64 values,
    // hence the step of 65.
    for (size_t at = 0; at + 65 <= p.size(); at += 65) {
      Table t{};
      for (int k = 0; k < 64; ++k) t[kZigzagToNatural[k]] = static_cast<unsigned char>(p[at + 1 + k]);
      // The low four bits name the slot. A later table for the same slot replaces the earlier one,
      // as it does for a decoder.
      tables[p[at] & 0x0F] = t;
    }
  }
  return tables;
}

// Sampling factors ("HxV") of each component in the frame header.
std::vector<std::string> sampling(const std::string& jpeg) {
  auto all = segments(jpeg);
  auto frame = all.find(0xC0);
  // A file with neither a baseline nor a progressive frame header gives an empty list.
  if (frame == all.end()) frame = all.find(0xC2);  // progressive
  std::vector<std::string> out;
  if (frame == all.end()) return out;
  const std::string& p = frame->second;
  // The payload holds precision (1 byte), height (2), width (2) and the component count at index
  // 5. Three bytes per component follow: identifier, sampling factors, table slot.
  for (int c = 0; c < static_cast<unsigned char>(p[5]); ++c) {
    const int hv = static_cast<unsigned char>(p[6 + 3 * c + 1]);
    // The horizontal factor is in the high four bits, so 0x21 becomes "2x1".
    out.push_back(std::to_string(hv >> 4) + "x" + std::to_string(hv & 15));
  }
  return out;
}

// Repeats libjpeg's quality scaling, so the expected tables are computed apart from the encoder.
// Quality 67 gives 200 - 134 = 66 percent and quality 50 gives 100, which leaves a table
// unchanged. Quality must be above 0 because it is a divisor.
Table scaled(const Table& base, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  Table t{};
  // Adding 50 rounds to the nearest integer: 16 at 66 percent is (1056 + 50) / 100 = 11. The clamp
  // keeps values within one byte, so 418 becomes 276 and then 255.
  for (int i = 0; i < 64; ++i) t[i] = std::clamp((base[i] * scale + 50) / 100, 1, 255);
  return t;
}

// In natural order, like the result of quantTables. Some base values exceed 255 and fit an 8-bit
// table only after scaling and clamping.
constexpr Table kRobidoux{16, 16, 16, 18,  25,  37,  56,  85,  16, 17, 20,  27,  34,  40,  53,  75,
                          16, 20, 24, 31,  43,  62,  91,  135, 18, 27, 31,  40,  53,  74,  106, 156,
                          25, 34, 43, 53,  69,  94,  131, 189, 37, 40, 62,  74,  94,  124, 169, 238,
                          56, 53, 91, 106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418};

constexpr Table kAnnexKLuma{16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

constexpr Table kAnnexKChroma{17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

class CjpegModTest : public ::testing::Test {
 protected:
  TempDir work;
  // The band count is part of the name, so sources with different counts can exist side by side in
  // one test.
  std::string photoJpeg(int bands = 3) {
    const std::string path = work.file("photo" + std::to_string(bands) + ".jpg");
    saveJpeg(photo(120, 80, bands), path, 95);
    return path;
  }
};

TEST_F(CjpegModTest, UsesTheChosenQuantisationTablesScaledByQuality) {
  const std::string src = photoJpeg();
  ToolRun robidoux = cjpeg({"-quality", "67", "-quant-table", "3", src});
  ASSERT_EQ(robidoux.exitCode, 0) << robidoux.err;
  EXPECT_EQ(robidoux.err, "");
  auto tables = quantTables(robidoux.out);
  ASSERT_EQ(tables.size(), 2u);
  // This table choice has no separate chroma variant, so both slots must hold the same values.
  EXPECT_EQ(tables[0], scaled(kRobidoux, 67));
  EXPECT_EQ(tables[1], scaled(kRobidoux, 67));

  // Quality 50 scales by 100 percent, so the tables can be compared unscaled. The options also
  // come in the opposite order to the run above.
  ToolRun annexK = cjpeg({"-quant-table", "0", "-quality", "50", src});
  ASSERT_EQ(annexK.exitCode, 0) << annexK.err;
  tables = quantTables(annexK.out);
  EXPECT_EQ(tables[0], kAnnexKLuma);
  EXPECT_EQ(tables[1], kAnnexKChroma);

  ToolRun unknown = cjpeg({"-quant-table", "7", src});
  EXPECT_NE(unknown.exitCode, 0);
  EXPECT_EQ(unknown.out, "");
}

TEST_F(CjpegModTest, HonoursSamplingAndOptimisation) {
  const std::string src = photoJpeg();
  ToolRun full = cjpeg({"-sample", "1x1", src});
  ToolRun half = cjpeg({"-sample", "2x2", src});
  // Factors are relative to the largest one: three times 1x1 is full-resolution chroma, while 2x2
  // for luma against 1x1 halves chroma both ways.
  EXPECT_EQ(sampling(full.out), (std::vector<std::string>{"1x1", "1x1", "1x1"}));
  EXPECT_EQ(sampling(half.out), (std::vector<std::string>{"2x2", "1x1", "1x1"}));

  // Both runs use the same source and quality, so the difference in size comes from -optimize
  // alone.
  ToolRun plain = cjpeg({"-quality", "67", src});
  ToolRun optimised = cjpeg({"-optimize", "-quality", "67", src});
  ASSERT_EQ(optimised.exitCode, 0);
  EXPECT_LT(optimised.out.size(), plain.out.size());
  // The trellis refines the tables to the picture, but keeps a table for luma and one for chroma.
  EXPECT_EQ(quantTables(optimised.out).size(), 2u);
  // -optimize makes a progressive file; without it the frame stays baseline.
  EXPECT_EQ(segments(optimised.out).count(0xC2), 1u);
  EXPECT_EQ(segments(plain.out).count(0xC0), 1u);
  EXPECT_EQ(segments(plain.out).count(0xC2), 0u);
}

// Chroma kept at the source's sampling is handed to the encoder as the source stored it: at quality
// 100 the result differs from the source by DCT rounding only, where widening the chroma by
// interpolation and averaging it again moves colour edges by many levels.
TEST_F(CjpegModTest, KeepsTheSourcesChromaWhenSampledAlike) {
  const std::string src = work.file("halved.jpg");
  saveJpeg(flatColours(120, 80), src, 95, true);
  ToolRun r = cjpeg({"-quality", "100", "-sample", "2x2", src});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The result is decoded through the same loader as the source, so both pass through the same
  // chroma widening and only the encoder's own changes remain.
  writeBytes(work.file("again.jpg"), r.out);
  const std::vector<std::uint8_t> before = pixels(load(src)), after = pixels(load(work.file("again.jpg")));
  // Must stop the test on a mismatch, since the loop indexes both buffers by the length of the
  // first.
  ASSERT_EQ(before.size(), after.size());
  int worst = 0;
  for (size_t i = 0; i < before.size(); ++i) worst = std::max(worst, std::abs(before[i] - after[i]));
  EXPECT_LE(worst, 2);  // 43 when the chroma is interpolated and averaged again
}

TEST_F(CjpegModTest, KeepsGreyAndCmykPicturesInTheirColourModel) {
  for (int bands : {1, 3, 4}) {
    SCOPED_TRACE(bands);
    ToolRun r =
        cjpeg({"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", photoJpeg(bands)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = work.file("out" + std::to_string(bands) + ".jpg");
    writeBytes(out, r.out);
    Decoded d = decodeFully(out);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bands, bands);
    EXPECT_EQ(d.width, 120);
    EXPECT_EQ(d.height, 80);
  }
}

TEST_F(CjpegModTest, CarriesExifAndIccMarkersOver) {
  // The s suffix builds the string from the literal's full length; a plain literal would end at
  // the first zero byte.
  const std::string exif = "Exif\0\0MM\0*\0\0\0\x08\0\0"s;
  // The two bytes after the name say chunk 1 of 1. The filler takes the segment length to 316, or
  // 0x013C, so both length bytes matter.
  const std::string icc = "ICC_PROFILE\0\x01\x01"s + std::string(300, '\x42');
  auto segment = [](int marker, const std::string& payload) {
    const size_t n = payload.size() + 2;
    return "\xff"s + static_cast<char>(marker) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff) +
           payload;
  };
  const std::string plain = readBytes(photoJpeg());
  // The new segments go straight after the two SOI bytes, ahead of those the source already had.
  // That is why the Exif payload is expected first among the APP1 segments at the end.
  writeBytes(work.file("tagged.jpg"),
             plain.substr(0, 2) + segment(0xE1, exif) + segment(0xE2, icc) + plain.substr(2));
  ToolRun r = cjpeg({"-quality", "67", work.file("tagged.jpg")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Every APP1 and APP2 segment of the source (libvips writes one of its own), in order.
  auto payloads = [](const std::string& jpeg, int marker) {
    std::vector<std::string> out;
    auto all = segments(jpeg);
    for (auto [it, end] = all.equal_range(marker); it != end; ++it) out.push_back(it->second);
    return out;
  };
  const std::string tagged = readBytes(work.file("tagged.jpg"));
  EXPECT_EQ(payloads(r.out, 0xE1), payloads(tagged, 0xE1));
  EXPECT_EQ(payloads(r.out, 0xE2), std::vector<std::string>{icc});
  EXPECT_EQ(payloads(r.out, 0xE1).front(), exif);
}

TEST_F(CjpegModTest, RefusesBadInputWithOneLineAndNoOutput) {
  const std::string good = readBytes(photoJpeg());
  writeBytes(work.file("truncated.jpg"), good.substr(0, good.size() / 2));
  writeBytes(work.file("text.jpg"), "not a picture at all");
  struct Case {
    std::vector<std::string> args;
  };
  // The unknown option is paired with a good picture, so only the option can cause that refusal.
  // The last row passes no arguments at all.
  const std::vector<Case> cases{
      {{work.file("truncated.jpg")}}, {{work.file("text.jpg")}},
      {{work.file("missing.jpg")}},   {{"-quality", "high", work.file("text.jpg")}},
      {{"-bogus", photoJpeg()}},      {{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
    ToolRun r = cjpeg(c.args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // Must come before the newline check: on empty text find returns npos and size() - 1 wraps to
    // the same value, so the comparison would pass.
    ASSERT_FALSE(r.err.empty());
    // The first newline being the last character means exactly one line, properly ended.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
}  // namespace kivo::testing
