// Tells an image format by its first bytes, never by its name.
#pragma once

#include <string>
#include <string_view>

namespace kivo::img {

// "png", "jpg", "gif", "bmp", or "" when unknown or unreadable.
inline constexpr std::string_view kPng = "png";
inline constexpr std::string_view kJpg = "jpg";
inline constexpr std::string_view kGif = "gif";
inline constexpr std::string_view kBmp = "bmp";

// chunk holds a file's first four bytes; fewer give "".
std::string DetectBytesFormat(std::string_view chunk);

// Reads four bytes at offset 0 with a positional read. An unopenable path logs the warning
// "!!!DetectFileFormat <open error>", and so does anything but a regular file, which is never
// read (a FIFO would block); every other problem gives "" silently.
std::string DetectFileFormat(const std::string& path);

}  // namespace kivo::img
