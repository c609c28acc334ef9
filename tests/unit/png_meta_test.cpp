// The PNG chunk record and the colour-profile probe on hand-built byte sequences.
#include <gtest/gtest.h>

#include "app/util/img/png_meta.hpp"
#include "support/temp_dir.hpp"

namespace kivo::img {
namespace {

using namespace std::string_literals;

// Eight bytes, the distance a walk skips before it reads the first chunk.
const std::string kSignature = "\x89PNG\r\n\x1a\n"s;

// A well-formed chunk with its CRC, built by the record under test's own rules of layout.
std::string chunk(const std::string& type, const std::string& data) {
  // SetType and SetData leave the chunk dirty, and Bytes then writes a freshly computed CRC.
  // EXPECT is used because the ASSERT macros work only in functions that return void.
  PNGChunk c;
  EXPECT_FALSE(c.SetType(type));
  c.SetData(data);
  return c.Bytes();
}

// Joins the signature and one chunk for each name, in the given order. IHDR gets 13 bytes, the
// size of a real header, and the others get four. The contents carry no meaning, as the probes go
// by chunk type.
std::string png(const std::vector<std::string>& types) {
  std::string out = kSignature;
  for (const std::string& t : types) out += chunk(t, t == "IHDR" ? std::string(13, '\1') : "data");
  return out;
}

// Length counts the whole record and not just the data: 4 for the length field, 4 for the type, 5
// for the data and 4 for the CRC make 17.
TEST(PNGChunkTest, ParsesTheFourPartsAndIgnoresWhatFollows) {
  const std::string raw = "\0\0\0\5tEXthello\x01\x02\x03\x04trailing"s;
  Result<PNGChunk> r = ParsePNGChunk(raw);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out.TypeName(), "tEXt");
  EXPECT_EQ(r.out.Data(), "hello");
  EXPECT_EQ(r.out.Length(), 17u);
  EXPECT_FALSE(r.out.IsDirty());
  EXPECT_EQ(r.out.Bytes(), raw.substr(0, 17));
}

// A chunk fits when its declared length plus 12 is at most the number of bytes at hand. In 32-bit
// arithmetic 0xffffffff + 12 would wrap to 11 and seem to fit into 20 bytes.
TEST(PNGChunkTest, RejectsWhatCannotHoldTheDeclaredLength) {
  struct Case {
    std::string raw;
    bool fits;
  };
  const std::vector<Case> cases{
      {"\0\0\0\0IEND\xae\x42\x60\x82"s, true},            // exactly 12 bytes, no data
      {"\0\0\0\x0fIDAT"s + std::string(12, 'x'), false},  // 15 + 12 > 20
      {"\0\0\0\x05IDAT"s + std::string(12, 'x'), true},   // 5 + 12 <= 20
      {"\0\0\0\0IEND\xae\x42\x60"s, false},               // 11 bytes
      {"", false},
      {"\xff\xff\xff\xffIDAT"s + std::string(12, 'x'), false},  // a length near 2^32 must not wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.size());
    Result<PNGChunk> r = ParsePNGChunk(c.raw);
    if (c.fits) {
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.out.TypeName(), c.raw.substr(4, 4));
    } else {
      EXPECT_EQ(r.err.message(), "LEN ERROR");
      // A failed parse hands back an empty chunk, not a half-filled one.
      EXPECT_EQ(r.out.TypeName(), "");
    }
  }
  // The record ends after 17 bytes, so "xyz" belongs to neither the data nor the CRC.
  Result<PNGChunk> five = ParsePNGChunk("\0\0\0\x05IDATabcdeCRC!xyz"s);
  EXPECT_EQ(five.out.Data(), "abcde");
  EXPECT_EQ(five.out.Bytes(), "\0\0\0\x05IDATabcdeCRC!"s);
}

TEST(PNGChunkTest, ChecksTheStoredCrc) {
  EXPECT_TRUE(ParsePNGChunk("\0\0\0\0IEND\xae\x42\x60\x82"s).out.IsValid());
  std::string header = chunk("IHDR", "\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0"s);
  EXPECT_TRUE(ParsePNGChunk(header).out.IsValid());
  // Data starts at offset 8, so this changes the third data byte while the stored CRC stays as it
  // was.
  header[10] ^= 1;  // one data byte flipped
  EXPECT_FALSE(ParsePNGChunk(header).out.IsValid());
  EXPECT_FALSE(PNGChunk().IsValid());  // no CRC at all
}

// A type must have exactly four characters. A refused one changes neither the type nor the dirty
// mark.
TEST(PNGChunkTest, ChangesMarkTheChunkDirtyUntilItsCrcIsTaken) {
  PNGChunk c = ParsePNGChunk("\0\0\0\0IEND\xae\x42\x60\x82"s).out;
  EXPECT_EQ(c.SetType("abc").message(), "type too short");
  EXPECT_EQ(c.SetType("abcde").message(), "type too long");
  EXPECT_EQ(c.TypeName(), "IEND");
  EXPECT_FALSE(c.IsDirty());

  c.SetData("abc");
  EXPECT_TRUE(c.IsDirty());
  // Bytes computes a CRC for its output alone. It does not store it, so the chunk stays dirty and
  // IsValid still compares with the old CRC.
  const std::string bytes = c.Bytes();
  EXPECT_EQ(bytes.substr(0, 11), "\0\0\0\x03IENDabc"s);
  EXPECT_TRUE(ParsePNGChunk(bytes).out.IsValid());  // written with the fresh CRC
  EXPECT_TRUE(c.IsDirty());
  EXPECT_FALSE(c.IsValid());  // the stored CRC is still the old one

  // CRC, unlike Bytes, stores the fresh value and clears the mark. The data ends at 4 + 4 + 3 =
  // 11, where the CRC begins in the written bytes.
  const std::string crc = c.CRC();
  EXPECT_EQ(crc, bytes.substr(11));
  EXPECT_FALSE(c.IsDirty());
  EXPECT_TRUE(c.IsValid());
}

TEST(PNGChunkTest, RefreshingTheCrcLeavesTheDirtyMark) {
  PNGChunk c;
  ASSERT_FALSE(c.SetType("IEND"));
  c.RefreshCRC();
  EXPECT_EQ(c.CRC(), "\xae\x42\x60\x82"s);  // dirty: refreshed again, then clean
  EXPECT_FALSE(c.IsDirty());
  ASSERT_FALSE(c.SetType("IEND"));
  // RefreshCRC alone is not enough to make the chunk clean; only the call to CRC above did that.
  c.RefreshCRC();
  EXPECT_TRUE(c.IsDirty());
}

TEST(PNGChunkTest, DescribesItself) {
  PNGChunk c;
  ASSERT_FALSE(c.SetType("tEXt"));
  c.SetData("abc");
  // The braces hold the data length, the brackets the bytes in decimal.
  EXPECT_EQ(c.String(), "<tEXt {3} [97 98 99]>");
  c.SetData(std::string(13, '\xff'));
  EXPECT_EQ(c.Length(), 25u);
  c.SetData("");
  EXPECT_EQ(c.String(), "<tEXt {0} []>");
}

TEST(PNGExistColorProfileTest, FindsColourChunksWhereverTheWalkReaches) {
  struct Case {
    const char* label;
    std::string blob;
    bool want;
  };
  // The tEXt chunk declares 0x1000 = 4096 bytes but only a few follow. The walk cannot step over
  // it and stops, so the iCCP chunk behind it is never found.
  std::string damaged = png({"IHDR"}) + "\0\0\x10\0tEXt"s + "short" + chunk("iCCP", "x");
  const std::vector<Case> cases{
      {"gAMA", png({"IHDR", "gAMA", "IDAT", "IEND"}), true},
      {"sRGB", png({"IHDR", "sRGB", "IDAT", "IEND"}), true},
      {"iCCP", png({"IHDR", "iCCP", "IDAT", "IEND"}), true},
      {"cHRM and sBIT do not count", png({"IHDR", "cHRM", "sBIT", "IDAT", "IEND"}), false},
      {"case matters", png({"IHDR", "srgb", "GAMA", "IDAT", "IEND"}), false},
      {"after IEND", png({"IHDR", "IDAT", "IEND", "sRGB"}), true},
      {"after a chunk that runs past the end", damaged, false},
      {"trailing junk", png({"IHDR", "IDAT", "IEND"}) + "xyz", false},
      {"signature and one byte", kSignature + "x", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PNGExistColorProfile(c.blob), c.want);
  }
}

// A wider set than the colour-profile probe's: cHRM counts here but not there. Type names are
// compared with their case, so exif is not eXIf.
TEST(PNGHasChunksToKeepTest, CountsColourExifAndDensityChunks) {
  struct Case {
    const char* type;
    bool want;
  };
  const Case cases[] = {{"sRGB", true}, {"gAMA", true},  {"iCCP", true},  {"cHRM", true}, {"eXIf", true},
                        {"pHYs", true}, {"sBIT", false}, {"tEXt", false}, {"exif", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(pngHasChunksToKeep(png({"IHDR", c.type, "IDAT", "IEND"})), c.want);
  }
  EXPECT_FALSE(pngHasChunksToKeep(png({"IHDR"}) + "\0\0\x10\0tEXt"s + "short" + chunk("eXIf", "x")));
}

// The probe of a file reads only the chunks' heads, and answers as the probe of its content.
TEST(PNGHasChunksToKeepTest, AFileIsWalkedLikeItsContent) {
  kivo::testing::TempDir dir;
  const std::string damaged = png({"IHDR"}) + "\0\0\x10\0tEXt"s + "short" + chunk("eXIf", "x");
  const std::vector<std::string> blobs{
      png({"IHDR", "pHYs", "IDAT", "IEND"}),
      png({"IHDR", "IDAT", "IEND", "iCCP"}),
      png({"IHDR", "IDAT", "IEND"}),
      damaged,
      png({"IHDR", "IDAT", "IEND"}) + "xyz",
      kSignature + "x",
      "",
      chunk("gAMA", "1234"),
  };
  for (size_t i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.file(std::to_string(i) + ".png");
    kivo::testing::writeBytes(path, blobs[i]);
    Result<bool> found = pngFileHasChunksToKeep(path);
    ASSERT_FALSE(found.err);
    // The expected answer comes from the probe of the same bytes in memory, so the two walks must
    // agree even on damaged, empty or signature-less input.
    EXPECT_EQ(found.out, pngHasChunksToKeep(blobs[i]));
  }
  // A file that cannot be read is an error, not a plain "no".
  EXPECT_TRUE(pngFileHasChunksToKeep(dir.file("none.png")).err);
}

TEST(PNGExistColorProfileTest, DoesNotLookAtTheSignature) {
  // "whatever" has eight characters, just like the signature, so the chunk starts where the walk
  // does.
  EXPECT_TRUE(PNGExistColorProfile("whatever" + chunk("gAMA", "\0\0\xb1\x8f"s)));
}

}  // namespace
}  // namespace kivo::img
