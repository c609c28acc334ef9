// The store's inside: the build's table, its entries and a reader over one entry's bytes. Only
// the store itself, the generated table and the store's tests look in here; everyone else asks
// asset_store.hpp for bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/unique_fd.hpp"
#include "app/web/assets/asset_store.hpp"

namespace kivo::web {

// One asset as the build describes it; the table comes from a source generated at build time.
struct AssetSource {
  std::string_view key;         // absolute cleaned name, e.g. "/no-thumbnail.png"
  std::string_view compressed;  // gzip stream in base64, in lines; empty for a folder
  std::int64_t size = 0;        // decoded size; 0 means nothing to decode
  std::int64_t modtime = 0;     // seconds since 1970-01-01 UTC
  std::string_view local;       // the same file relative to a source checkout
  bool isDir = false;
};
std::span<const AssetSource> assetSources();

// The payload text decoded: line breaks dropped, standard base64, then one or more gzip members
// checked against their CRC-32 and length.
Result<std::string> decodePayload(std::string_view compressed);

class httpFile;

// One entry of the table. The first five fields never change; once guards the single decoding,
// which fills data and name or records err for good (a failed entry is not retried).
struct _escFile {
  explicit _escFile(const AssetSource& source)
      : compressed(source.compressed),
        size(source.size),
        modtime(source.modtime),
        local(source.local),
        isDir(source.isDir) {}

  const std::string_view compressed;
  const std::int64_t size;
  const std::int64_t modtime;
  const std::string_view local;
  const bool isDir;
  std::once_flag once;
  std::string data;  // the decoded content, written once under `once`
  std::string name;  // the last element of the name it was first looked up by
  Error err;         // why the decoding failed, if it did

  // Decodes on the first call (naming the entry after requestedName); every call gives the
  // decoding's error, if any.
  Error decode(std::string_view requestedName);

  // File information, meaningful once decoded. Size is the recorded size, not data's length;
  // Mode is 0 even for the folder; ModTime is the instant, whatever the local zone.
  const std::string& Name() const { return name; }
  std::int64_t Size() const { return size; }
  std::uint32_t Mode() const { return 0; }
  std::chrono::sys_seconds ModTime() const { return std::chrono::sys_seconds{std::chrono::seconds{modtime}}; }
  bool IsDir() const { return isDir; }
  const _escFile* Sys() const { return this; }
  Result<const _escFile*> Stat() const { return {this, {}}; }
  Error Close() const { return {}; }
  Result<std::vector<const _escFile*>> Readdir(int /*count*/) const { return {}; }

  // A new reader over data.
  httpFile File() const;
};

// The asset table, keyed by absolute cleaned name; complete before main runs.
extern std::map<std::string, _escFile, std::less<>> _escData;

struct _escStaticFS {
  // The entry for name (cleaned first; no leading slash is added), decoded, or the error.
  static Result<const _escFile*> prepare(std::string_view name);
};

// A file opened in a source checkout, closed when dropped.
class LocalFile {
 public:
  LocalFile() = default;
  LocalFile(util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Everything up to the end; on a read error, what was read before it and "read PATH: REASON".
  Result<std::string> ReadAll();

 private:
  util::UniqueFd fd_;
  std::string path_;
};

struct _escLocalFS {
  // Opens the entry's `local` path relative to the working directory: "open PATH: REASON" when
  // the process does not run from a checkout.
  static Result<LocalFile> Open(std::string_view name);
};

// A readable, seekable view of one entry's bytes (or of bytes given to Reset), with the entry's
// file information. Reads past the end give ErrEOF.
class httpFile {
 public:
  explicit httpFile(const _escFile& entry) : entry_(&entry), bytes_(entry.data) {}

  Result<size_t> Read(std::span<char> out);
  Result<size_t> ReadAt(std::span<char> out, std::int64_t offset) const;  // ErrEOF if short
  Result<char> ReadByte();
  Error UnreadByte();
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; a negative result position is refused.
  Result<std::int64_t> Seek(std::int64_t offset, int whence);
  Result<std::int64_t> WriteTo(std::string& sink);  // appends the unread rest
  size_t Len() const;                               // unread bytes
  std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }
  void Reset(std::string_view bytes);

  Error Close() const { return entry_->Close(); }
  Result<std::vector<const _escFile*>> Readdir(int count) const { return entry_->Readdir(count); }
  Result<const _escFile*> Stat() const { return entry_->Stat(); }
  const std::string& Name() const { return entry_->Name(); }
  std::uint32_t Mode() const { return entry_->Mode(); }
  std::chrono::sys_seconds ModTime() const { return entry_->ModTime(); }
  bool IsDir() const { return entry_->IsDir(); }
  const _escFile* Sys() const { return entry_->Sys(); }
  httpFile File() const { return entry_->File(); }

 private:
  const _escFile* entry_;
  std::string_view bytes_;
  std::int64_t pos_ = 0;
};

inline httpFile _escFile::File() const { return httpFile(*this); }

}  // namespace kivo::web
