// PNG chunks: parse, inspect, edit and write one back; and the colour-profile probe that picks the
// PNG recompressor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"

namespace kivo::img {

// One chunk as laid out in a file: big-endian length, type, data, CRC-32 over type and data.
// The parts are kept as read; a changed type or data makes the chunk dirty until CRC() brings
// its stored CRC up to date.
class PNGChunk {
 public:
  std::string TypeName() const { return typ_; }
  const std::string& Data() const { return data_; }
  bool IsDirty() const { return dirty_; }

  // The stored CRC (not a refreshed one) matches type and data.
  bool IsValid() const;

  // Size of the whole chunk in a file: data plus 12.
  uint32_t Length() const;

  // The chunk as written in a file, ending with the CRC that CRC() would give, without cleaning
  // the chunk.
  std::string Bytes() const;

  // "<tEXt {3} [97 98 99]>"
  std::string String() const;

  // Fails with "type too long" or "type too short" unless typ has four bytes.
  Error SetType(std::string_view typ);
  void SetData(std::string data);

  // The 4 CRC bytes, refreshed first when dirty; afterwards the chunk is clean.
  std::string CRC();
  // Recomputes the stored CRC; leaves the dirty mark alone.
  void RefreshCRC();

 private:
  friend Result<PNGChunk> ParsePNGChunk(std::string_view raw);

  std::string dataLength_;
  std::string data_;
  std::string crc_;
  std::string typ_;
  bool dirty_ = false;
};

// The chunk starting at raw's first byte (later bytes are ignored); "LEN ERROR" when raw is too
// short for a chunk or for the length it declares. Neither CRC nor type is checked.
Result<PNGChunk> ParsePNGChunk(std::string_view raw);

// The chunk types that carry colour information, in the order they are looked for.
extern const std::vector<std::string> colorProfileFields;

// Whether the PNG file content blob has an sRGB, gAMA or iCCP chunk anywhere up to the first
// chunk that does not fit (chunks after IEND included).
bool PNGExistColorProfile(std::string_view blob);

// The chunk types a compressed PNG keeps from its source: the colour ones, cHRM, EXIF and pixel
// density. pngquant-mod carries them over; advpng would drop them, advdef does not.
extern const std::vector<std::string> keptChunkFields;

// Whether the PNG file content blob has any of keptChunkFields, walked like PNGExistColorProfile.
bool pngHasChunksToKeep(std::string_view blob);

// The same for the PNG file at path, reading only the chunks' lengths and types: a huge image
// never passes through memory. Fails when the file cannot be read.
Result<bool> pngFileHasChunksToKeep(const std::string& path);

// The type of every chunk of the PNG file at path, in file order, walked the same way.
Result<std::vector<std::string>> pngFileChunkTypes(const std::string& path);

}  // namespace kivo::img
