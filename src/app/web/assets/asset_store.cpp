/*
 * Serves assets from a table whose entries hold base64 text of gzip data and the path of a local
 * file. FSByte looks the cleaned name up in _escData: the embedded route decodes an entry on first
 * use and keeps its bytes or its error, the local route opens and reads the disk file again on
 * each call. A name missing from the table gives ErrNotExist on both routes. httpFile is a read
 * cursor over bytes: its reads advance pos_, except ReadAt, which takes its own offset.
 */
#include "app/web/assets/asset_store_detail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include <openssl/evp.h>
#include <zlib.h>

#include "app/util/path.hpp"
#include "app/util/util.hpp"

namespace kivo::web {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrEOF = Error::New("EOF");

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet with "=" padding and nothing else: a damaged payload must fail, not quietly
// decode into something else.
Result<std::string> fromBase64(std::string_view text) {
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // EVP_DecodeBlock skips whitespace around the text, so the strict check has to come first. With
  // at most two "=" cut off the end, one anywhere else fails the alphabet test.
  if (text.size() % 4 != 0 ||
      text.substr(0, text.size() - pad).find_first_not_of(kBase64Alphabet) != std::string_view::npos)
    return {"", Error::New("illegal base64 data")};
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {"", Error::New("illegal base64 data")};
  // For example "QUI=" decodes to 3 bytes, and taking off the one pad leaves the 2 bytes "AB".
  out.resize(static_cast<size_t>(n) - pad);  // EVP_DecodeBlock counts the padding as zero bytes
  return {std::move(out), {}};
}

// Pairs inflateInit2 with inflateEnd on every way out of gunzip. It cannot be copied, because
// zlib's internal state points back to its z_stream.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&z_, 15 + 16) == Z_OK; }  // gzip framing only
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  bool ready() const { return ready_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// Every gzip member to its end; zlib checks each header, CRC-32 and length.
Result<std::string> gunzip(std::string_view stream) {
  if (stream.empty()) return {"", Error::New("gzip: unexpected EOF")};
  Inflater inflater;
  if (!inflater.ready()) return {"", Error::New("gzip: out of memory")};
  z_stream& z = inflater.stream();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    // Taken before the status is looked at, since the call that reports the end of a member can
    // also have produced output.
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (status == Z_STREAM_END) {
      if (z.avail_in == 0) return {std::move(out), {}};
      // The reset keeps next_in and avail_in, so decoding goes on at the next member's header;
      // trailing bytes that are no gzip header end in an error.
      inflateReset(&z);  // another member follows
      continue;
    }
    if (status == Z_OK) continue;
    // When input runs out in the middle of a member, a further call can make no progress and
    // returns Z_BUF_ERROR: that is how a truncated stream shows.
    if (status == Z_BUF_ERROR && z.avail_in == 0) return {"", Error::New("gzip: unexpected EOF")};
    return {"", Errorf("gzip: {}", z.msg ? z.msg : "invalid data")};
  }
}

// A non-null pointer to an empty string that owns nothing, so a caller can dereference the bytes
// even beside an error.
Bytes emptyBytes() {
  static const std::string kEmpty;
  return Bytes(std::shared_ptr<void>(), &kEmpty);
}

std::map<std::string, _escFile, std::less<>> buildTable() {
  std::map<std::string, _escFile, std::less<>> table;
  // try_emplace builds the entry inside its map node, as its once_flag can be neither copied nor
  // moved; of two sources with the same key the first stays.
  for (const AssetSource& source : assetSources()) table.try_emplace(std::string(source.key), source);
  return table;
}

// The entry of a name, with its cleaned name as the key; nullptr when there is none.
std::pair<const std::string, _escFile>* lookup(std::string_view name) {
  auto found = _escData.find(util::cleanPath(name));
  return found == _escData.end() ? nullptr : &*found;
}

}  // namespace

std::map<std::string, _escFile, std::less<>> _escData = buildTable();

Result<std::string> decodePayload(std::string_view compressed) {
  // Line breaks in the payload are dropped here because fromBase64 refuses them.
  std::string text;
  text.reserve(compressed.size());
  std::copy_if(compressed.begin(), compressed.end(), std::back_inserter(text),
               [](char c) { return c != '\r' && c != '\n'; });
  auto raw = fromBase64(text);
  if (raw.err) return raw;
  return gunzip(raw.out);
}

Error _escFile::decode(std::string_view requestedName) {
  // call_once lets concurrent first requests wait for a single decoding. A failure is kept in err
  // and returned to each later caller without another try; an entry of size 0 skips decoding
  // altogether.
  std::call_once(once, [&] {
    name = util::baseName(requestedName);
    if (size == 0) return;
    auto decoded = decodePayload(compressed);
    if (decoded.err) err = decoded.err;
    else data = std::move(decoded.out);
  });
  return err;
}

Result<const _escFile*> _escStaticFS::prepare(std::string_view name) {
  auto* entry = lookup(name);
  if (!entry) return {nullptr, ErrNotExist};
  if (Error err = entry->second.decode(entry->first)) return {nullptr, err};
  return {&entry->second, {}};
}

Result<LocalFile> _escLocalFS::Open(std::string_view name) {
  const auto* entry = lookup(name);
  if (!entry) return {{}, ErrNotExist};
  // The path opened comes from the table entry, never from the requested name, so a file on disk
  // that has no entry cannot be reached.
  std::string path(entry->second.local);
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, SysError("open", path, errno)};
  return {LocalFile(std::move(fd), std::move(path)), {}};
}

Result<std::string> LocalFile::ReadAll() {
  std::string content;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n == 0) return {std::move(content), {}};
    // A read interrupted by a signal is repeated; on another failure the part read so far goes
    // back with the error.
    if (n > 0) content.append(buffer.data(), static_cast<size_t>(n));
    else if (errno != EINTR) return {std::move(content), SysError("read", path_, errno)};
  }
}

Result<Bytes> FSByte(bool useLocal, std::string_view name) {
  if (useLocal) {
    auto file = _escLocalFS::Open(name);
    if (file.err) return {emptyBytes(), file.err};
    auto content = file.out.ReadAll();
    return {std::make_shared<const std::string>(std::move(content.out)), content.err};
  }
  auto entry = _escStaticFS::prepare(name);
  if (entry.err) return {emptyBytes(), entry.err};
  // Shares the entry's bytes without owning them: the table lives as long as the process.
  return {Bytes(std::shared_ptr<void>(), &entry.out->data), {}};
}

Bytes FSMustByte(bool useLocal, std::string_view name) {
  auto bytes = FSByte(useLocal, name);
  // Raises Panic with the error's message, so the return below is reached only with valid bytes.
  util::PanicIf(bytes.err);
  return bytes.out;
}

Result<size_t> httpFile::Read(std::span<char> out) {
  // An empty buffer gets 0 without an error even at the end, so ErrEOF always means that nothing
  // is left.
  if (out.empty()) return {0, {}};
  if (pos_ >= Size()) return {0, ErrEOF};
  const size_t n = std::min(out.size(), Len());
  std::copy_n(bytes_.data() + pos_, n, out.data());
  pos_ += static_cast<std::int64_t>(n);
  return {n, {}};
}

Result<size_t> httpFile::ReadAt(std::span<char> out, std::int64_t offset) const {
  if (offset < 0) return {0, Error::New("asset: negative offset")};
  if (offset >= Size()) return {0, ErrEOF};
  const size_t n = std::min(out.size(), static_cast<size_t>(Size() - offset));
  std::copy_n(bytes_.data() + offset, n, out.data());
  // A short read carries its bytes and ErrEOF together: with 10 bytes, offset 8 and room for 5, it
  // copies 2 and reports the end.
  return {n, n < out.size() ? ErrEOF : Error()};
}

Result<char> httpFile::ReadByte() {
  if (pos_ >= Size()) return {0, ErrEOF};
  return {bytes_[static_cast<size_t>(pos_++)], {}};
}

Error httpFile::UnreadByte() {
  if (pos_ <= 0) return Error::New("asset: unread at the beginning");
  --pos_;
  return {};
}

// A position past the end is accepted, and reads there give ErrEOF; only a negative one is
// refused, leaving pos_ as it was. With 10 bytes, SEEK_END and -3 lead to 7.
Result<std::int64_t> httpFile::Seek(std::int64_t offset, int whence) {
  std::int64_t target;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = pos_ + offset; break;
    case SEEK_END: target = Size() + offset; break;
    default: return {0, Error::New("asset: invalid whence")};
  }
  if (target < 0) return {0, Error::New("asset: negative position")};
  pos_ = target;
  return {pos_, {}};
}

Result<std::int64_t> httpFile::WriteTo(std::string& sink) {
  const size_t n = Len();
  // After a seek past the end, substr would throw, so it is called only when bytes remain.
  if (n > 0) sink.append(bytes_.substr(static_cast<size_t>(pos_)));
  pos_ += static_cast<std::int64_t>(n);
  return {static_cast<std::int64_t>(n), {}};
}

size_t httpFile::Len() const { return pos_ >= Size() ? 0 : static_cast<size_t>(Size() - pos_); }

void httpFile::Reset(std::string_view bytes) {
  bytes_ = bytes;
  pos_ = 0;
}

}  // namespace kivo::web
