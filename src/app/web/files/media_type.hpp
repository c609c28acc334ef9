// The Content-Type of a served file: by its name's extension, else by its first bytes.
#pragma once

#include <string>
#include <string_view>

namespace kivo::web {

// How many leading bytes contentTypeOfBytes looks at.
inline constexpr size_t kSniffLength = 512;

// The media type for the extension of path's last element (".png" → "image/png"), matched
// without regard to case; empty when the extension is absent or unknown. A small built-in table
// decides the image types; the system's /etc/mime.types, read once, supplies the rest.
std::string contentTypeOfName(std::string_view path);

// The media type that the leading bytes show: PNG, JPEG, GIF, WebP, BMP and icon signatures;
// otherwise "text/plain; charset=utf-8" when no byte looks binary, else
// "application/octet-stream". Markup is never recognised, so no user file is ever sent as a page.
std::string contentTypeOfBytes(std::string_view head);

}  // namespace kivo::web
