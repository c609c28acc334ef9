/*
 * Rebuilds a PNG by walking its chunks in order and copying, rewriting or dropping each one. The
 * walk checks the framing and copies critical chunks itself; kept decides about the others, and
 * the EXIF and XMP editors decode a block, apply the shared rules and encode what is left. An
 * empty result from an editor means the chunk goes. Errors are thrown, so the caller gets either a
 * whole new file or none.
 */
#include "png.hpp"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace stripmeta {
namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";

uint32_t readBig32(std::string_view at) {
  // Each byte passes through unsigned char, as a plain char of 0x80 or more could be negative and
  // set all the higher bits. 00 00 01 0D gives 269. The caller must supply at least four bytes.
  return (uint32_t{static_cast<unsigned char>(at[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(at[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(at[2])} << 8) | uint32_t{static_cast<unsigned char>(at[3])};
}

void appendBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the CRC covers type and data together, which is why
  // the two are joined in body first.
  appendBig32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  appendBig32(out, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
}

bool isText(std::string_view type) { return type == "tEXt" || type == "zTXt" || type == "iTXt"; }

// A text chunk's keyword: the bytes before its first NUL.
std::string_view keywordOf(std::string_view data) { return data.substr(0, data.find('\0')); }

std::string editedExif(std::string_view data, Choice choice) {
  Exiv2::ExifData exif;
  // The block's own byte order is remembered so that it is encoded again in the same one.
  const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
      exif, reinterpret_cast<const Exiv2::byte*>(data.data()), static_cast<uint32_t>(data.size()));
  applyToExif(exif, choice);
  if (exif.empty()) return {};
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, exif);
  return {blob.begin(), blob.end()};
}

// An uncompressed iTXt with the XMP packet, or nothing when the edit left it empty. Only called
// for an uncompressed source chunk: a compressed one is dropped with Private as well.
std::string editedXmp(std::string_view data, Choice choice) {
  // keyword NUL, compression flag, method, language NUL, translated keyword NUL, text
  size_t at = kXmpKeyword.size() + 3;
  // at starts at 20: 17 keyword bytes, the NUL, flag and method. With an empty language and
  // translated keyword, the NULs at 20 and 21 are skipped and the packet starts at 22.
  for (int skip = 0; skip < 2 && at <= data.size(); ++skip) at = data.find('\0', at) + 1;
  if (at == 0 || at > data.size()) throw std::runtime_error("damaged XMP chunk");
  Exiv2::XmpData xmp;
  if (Exiv2::XmpParser::decode(xmp, std::string(data.substr(at))) != 0)
    throw std::runtime_error("unreadable XMP");
  applyToXmp(xmp, choice);
  if (xmp.empty()) return {};
  std::string packet;
  if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::omitPacketWrapper) != 0)
    throw std::runtime_error("XMP could not be written");
  std::string out(kXmpKeyword);
  // The five NULs end the keyword, set flag and method to 0, and end an empty language and an
  // empty translated keyword. The explicit 5 is needed, because a bare literal would stop at its
  // first NUL.
  out.append(std::string_view("\0\0\0\0\0", 5));
  return out + packet;
}

// What becomes of one ancillary chunk: its new data, or nothing to drop it.
std::optional<std::string> kept(std::string_view type, std::string_view data, Choice choice) {
  if (type == "eXIf") {
    std::string exif = editedExif(data, choice);
    if (exif.empty()) return std::nullopt;
    return exif;
  }
  if (type == "tIME" && choice == Choice::None) return std::nullopt;
  // Reached by tIME with Private too, so it is kept there along with every other ancillary chunk
  // that is not text.
  if (!isText(type)) return std::string(data);
  const std::string_view keyword = keywordOf(data);
  // The first 16 characters are compared because the kind of profile follows them, as in "Raw
  // profile type exif".
  if (keyword.substr(0, 16) == "Raw profile type") return std::nullopt;
  if (keyword == kXmpKeyword) {
    // In an iTXt the flag is the byte after the keyword's NUL, at offset 18 here. The size test
    // guards that read.
    const bool compressed = data.size() > keyword.size() + 1 && data[keyword.size() + 1] != 0;
    if (choice == Choice::None || compressed) return std::nullopt;
    std::string xmp = editedXmp(data, choice);
    if (xmp.empty()) return std::nullopt;
    return xmp;
  }
  if (choice == Choice::None || keyword == "Source") return std::nullopt;
  return std::string(data);
}

}  // namespace

bool isPng(std::string_view file) { return file.substr(0, kSignature.size()) == kSignature; }

std::string stripPng(std::string_view file, Choice choice) {
  std::string out(kSignature);
  size_t at = kSignature.size();
  while (at < file.size()) {
    // 12 bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
    if (file.size() - at < 12) throw std::runtime_error("truncated chunk");
    const uint32_t length = readBig32(file.substr(at));
    // Subtracting is sound after the check above, while length + 12 could wrap in 32 bits. Once
    // this passes, the sums below fit: an IHDR of 13 data bytes spans 25.
    if (length > file.size() - at - 12) throw std::runtime_error("chunk longer than the file");
    const std::string_view type = file.substr(at + 4, 4);
    const std::string_view data = file.substr(at + 8, length);
    const std::string_view whole = file.substr(at, length + 12);
    at += length + 12;
    // Critical chunks (an upper-case first letter) are the image: kept byte for byte.
    if (type[0] >= 'A' && type[0] <= 'Z') {
      out.append(whole);
      // Bytes behind IEND are not copied.
      if (type == "IEND") break;
      continue;
    }
    std::optional<std::string> data2 = kept(type, data, choice);
    if (!data2) continue;
    // An unchanged chunk keeps its original bytes, CRC included; only edited data gets a new
    // length and CRC.
    if (*data2 == data) out.append(whole);
    else appendChunk(out, type, *data2);
  }
  return out;
}

}  // namespace stripmeta
