/*
 * Handles PNG chunks both as objects in memory and as a sequence to walk. ParsePNGChunk copies one
 * chunk out of a byte view, and the setters mark it dirty so that the CRC is worked out again only
 * when Bytes or CRC needs it. Both walks start just past the signature, which they do not check,
 * and hop by each declared length until a visitor says stop or a chunk does not fit. The walk over
 * a blob copies each chunk, while the one over a file reads eight bytes per chunk.
 */
#include "app/util/img/png_meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "app/util/unique_fd.hpp"
#include "app/util/util.hpp"

namespace kivo::img {
namespace {

constexpr size_t kChunkOverhead = 12;  // length, type and CRC around the data
constexpr size_t kSignatureSize = 8;

// Needs at least four bytes and does not check. Going through unsigned char keeps a byte of 0x80
// or more from being sign-extended over the others. The bytes 0, 0, 1, 2 give 258.
uint32_t readBigEndian(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

std::string bigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Feeding type and then data into one running CRC equals the CRC of both joined, without building
// that string. The length field is not part of it.
uint32_t crcOf(std::string_view typ, std::string_view data) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(typ.data()), typ.size());
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<uint32_t>(crc);
}

}  // namespace

const std::vector<std::string> colorProfileFields{"sRGB", "gAMA", "iCCP"};

// The size test covers a chunk that was never parsed, whose CRC is still empty.
bool PNGChunk::IsValid() const { return crc_.size() >= 4 && readBigEndian(crc_) == crcOf(typ_, data_); }

uint32_t PNGChunk::Length() const { return static_cast<uint32_t>(data_.size() + kChunkOverhead); }

std::string PNGChunk::Bytes() const {
  std::string out;
  out.reserve(data_.size() + kChunkOverhead);
  out += dataLength_;
  out += typ_;
  out += data_;
  out += dirty_ ? bigEndian(crcOf(typ_, data_)) : crc_;
  return out;
}

std::string PNGChunk::String() const {
  std::string bytes;
  // As unsigned char, fmt prints each byte as a number; a plain char would come out as a
  // character.
  for (unsigned char c : data_)
    fmt::format_to(std::back_inserter(bytes), "{}{}", bytes.empty() ? "" : " ", c);
  return fmt::format("<{} {{{}}} [{}]>", typ_, data_.size(), bytes);
}

// A refused type leaves the chunk as it was, clean or dirty.
Error PNGChunk::SetType(std::string_view typ) {
  if (typ.size() > 4) return Error::New("type too long");
  if (typ.size() < 4) return Error::New("type too short");
  typ_ = std::string(typ);
  dirty_ = true;
  return {};
}

void PNGChunk::SetData(std::string data) {
  data_ = std::move(data);
  // The length bytes must follow the data, since Bytes writes them as stored.
  dataLength_ = bigEndian(static_cast<uint32_t>(data_.size()));
  dirty_ = true;
}

std::string PNGChunk::CRC() {
  if (dirty_) {
    RefreshCRC();
    dirty_ = false;
  }
  return crc_;
}

void PNGChunk::RefreshCRC() { crc_ = bigEndian(crcOf(typ_, data_)); }

Result<PNGChunk> ParsePNGChunk(std::string_view raw) {
  // The size test comes first: it guarantees four bytes to read and keeps the subtraction from
  // wrapping. With 20 bytes in raw, a declared length of 8 passes and 9 fails.
  if (raw.size() < kChunkOverhead || readBigEndian(raw) > raw.size() - kChunkOverhead)
    return {{}, Error::New("LEN ERROR")};
  const size_t n = readBigEndian(raw);
  PNGChunk chunk;
  chunk.dataLength_ = std::string(raw.substr(0, 4));
  chunk.typ_ = std::string(raw.substr(4, 4));
  chunk.data_ = std::string(raw.substr(8, n));
  chunk.crc_ = std::string(raw.substr(8 + n, 4));
  return {std::move(chunk), {}};
}

const std::vector<std::string> keptChunkFields{"sRGB", "gAMA", "iCCP", "cHRM", "eXIf", "pHYs"};

namespace {

// Calls visit(type) for each chunk until it returns true or a chunk does not fit.
template <typename Visit>
bool walkChunks(std::string_view blob, Visit visit) {
  // "< size - 1" rather than "< size": a lone trailing byte cannot hold a chunk either way.
  for (size_t offset = kSignatureSize; !blob.empty() && offset < blob.size() - 1;) {
    Result<PNGChunk> chunk = ParsePNGChunk(blob.substr(offset));
    // A chunk that does not fit counts as the end, not as an error.
    if (chunk.err) return false;
    if (visit(chunk.out.TypeName())) return true;
    // A chunk with 13 data bytes at offset 8 puts the next one at 33.
    offset += chunk.out.Data().size() + kChunkOverhead;
  }
  return false;
}

bool hasChunkOf(std::string_view blob, const std::vector<std::string>& types) {
  return walkChunks(blob, [&types](const std::string& type) { return util::StringInSlice(type, types); });
}

}  // namespace

bool PNGExistColorProfile(std::string_view blob) { return hasChunkOf(blob, colorProfileFields); }

bool pngHasChunksToKeep(std::string_view blob) { return hasChunkOf(blob, keptChunkFields); }

namespace {

// The walk of walkChunks over the file at path, reading each chunk's length and type only (its
// data is skipped): a huge image never passes through memory. Fails when the file cannot be read.
template <typename Visit>
Result<bool> walkFileChunks(const std::string& path, Visit visit) {
  // Not blocking: a FIFO at the name answers at once rather than holding the job.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  // When open fails, fstat is skipped, so errno still belongs to the call that failed.
  if (!fd || ::fstat(fd.get(), &st) != 0) return {false, SysError("open", path, errno)};
  if (!S_ISREG(st.st_mode)) return {false, Errorf("{} is not a regular file", path)};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The size is unsigned: without the first test, an empty file would make size - 1 wrap to a huge
  // value.
  for (uint64_t offset = kSignatureSize; size > 0 && offset < size - 1;) {
    std::array<char, 8> head;
    const ssize_t got = ::pread(fd.get(), head.data(), head.size(), static_cast<off_t>(offset));
    if (got < 0) return {false, SysError("read", path, errno)};
    if (got < static_cast<ssize_t>(head.size())) return {false, {}};
    const uint64_t length = readBigEndian({head.data(), 4});
    // The first comparison protects the subtraction in the second. With 30 bytes left, the length
    // may be at most 18.
    if (size - offset < kChunkOverhead || length > size - offset - kChunkOverhead) return {false, {}};
    if (visit(std::string(head.data() + 4, 4))) return {true, {}};
    offset += length + kChunkOverhead;
  }
  return {false, {}};
}

}  // namespace

// False without an error may also mean that the walk ended early at a chunk that does not fit.
Result<bool> pngFileHasChunksToKeep(const std::string& path) {
  return walkFileChunks(path,
                        [](const std::string& type) { return util::StringInSlice(type, keptChunkFields); });
}

Result<std::vector<std::string>> pngFileChunkTypes(const std::string& path) {
  std::vector<std::string> types;
  // Returning false each time keeps the walk going to its end. After a read error, the types
  // gathered so far are returned beside it.
  Result<bool> walked = walkFileChunks(path, [&types](const std::string& type) {
    types.push_back(type);
    return false;
  });
  return {std::move(types), walked.err};
}

}  // namespace kivo::img
