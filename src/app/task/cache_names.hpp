// Layout of the cache folder: CacheDir/backup/<name> and CacheDir/thumbnail/<name>, where <name>
// is derived from the image's path alone, so one path always maps to the same two files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::task {

inline constexpr std::string_view kBackupFolder = "backup";
inline constexpr std::string_view kThumbnailFolder = "thumbnail";

// The longest file name the file systems we run on accept.
inline constexpr std::size_t kMaxNameBytes = 255;

// The path in URL-safe base64 with "=" padding; when that is longer than kMaxNameBytes, "~" and
// the SHA-256 of the path in lower-case hex, a name no base64 text can be.
std::string cacheName(std::string_view path);

// URL-safe base64 (RFC 4648 section 5) with padding.
std::string base64Url(std::string_view bytes);

// SHA-256 in lower-case hex.
std::string sha256Hex(std::string_view bytes);

}  // namespace kivo::task
