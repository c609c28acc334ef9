// The PNG chunk reader over bytes from a user's file: a chunk is read exactly when its declared
// length fits, is written back as it was read, stays consistent through an edit, and the colour
// profile probe only ever finds a profile chunk whose type is in the bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/util/img/png_meta.hpp"
#include "check.hpp"

namespace {

using kivo::img::PNGChunk;

uint32_t bigEndian(std::string_view b) {
  return uint32_t{static_cast<unsigned char>(b[0])} << 24 | uint32_t{static_cast<unsigned char>(b[1])} << 16 |
         uint32_t{static_cast<unsigned char>(b[2])} << 8 | uint32_t{static_cast<unsigned char>(b[3])};
}

void checkChunk(std::string_view raw) {
  kivo::Result<PNGChunk> parsed = kivo::img::ParsePNGChunk(raw);
  const bool fits = raw.size() >= 12 && bigEndian(raw) <= raw.size() - 12;
  FUZZ_CHECK(!parsed.err == fits);
  if (!fits) return;

  PNGChunk& chunk = parsed.out;
  const size_t n = bigEndian(raw);
  FUZZ_CHECK(chunk.Length() == n + 12);
  FUZZ_CHECK(chunk.TypeName() == raw.substr(4, 4));
  FUZZ_CHECK(chunk.Data() == raw.substr(8, n));
  FUZZ_CHECK(!chunk.IsDirty());
  FUZZ_CHECK(chunk.Bytes() == raw.substr(0, n + 12));
  const uint32_t crc =
      static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(raw.data() + 4), n + 4));
  FUZZ_CHECK(chunk.IsValid() == (bigEndian(raw.substr(8 + n)) == crc));
  (void)chunk.String();

  // An edit: the written chunk reads back as edited, with a CRC that holds.
  std::string data(chunk.Data().rbegin(), chunk.Data().rend());
  data += 'x';
  chunk.SetData(data);
  FUZZ_CHECK(!chunk.SetType("tEXt"));
  FUZZ_CHECK(chunk.IsDirty());
  std::string bytes = chunk.Bytes();
  kivo::Result<PNGChunk> reread = kivo::img::ParsePNGChunk(bytes);
  FUZZ_CHECK(!reread.err);
  FUZZ_CHECK(reread.out.TypeName() == "tEXt" && reread.out.Data() == data && reread.out.IsValid());
  FUZZ_CHECK(chunk.CRC() == bytes.substr(bytes.size() - 4));
  FUZZ_CHECK(!chunk.IsDirty() && chunk.IsValid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkChunk(bytes);
  if (kivo::img::PNGExistColorProfile(bytes)) {
    bool named = false;
    for (const std::string& type : kivo::img::colorProfileFields)
      named |= bytes.find(type) != std::string_view::npos;
    FUZZ_CHECK(named);
  }
  return 0;
}
