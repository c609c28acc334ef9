// PNG files, chunk by chunk: exiv2 0.27 would move an eXIf chunk into a legacy text chunk that
// browsers do not read, so PNG metadata is edited here, with exiv2 decoding and encoding the
// EXIF and XMP blocks only.
#pragma once

#include <string>
#include <string_view>

#include "rules.hpp"

namespace stripmeta {

bool isPng(std::string_view file);

// The file without what the choice removes: EXIF (eXIf) and XMP (iTXt) edited by the rules;
// the legacy "Raw profile type" copies of EXIF, XMP and IPTC dropped; with None, every other text
// chunk and the modification time (tIME) too, with Private the "Source" text (the device).
// Colour (iCCP, sRGB, gAMA, cHRM), density and the image data stay as they are. Throws
// std::runtime_error on a damaged file.
std::string stripPng(std::string_view file, Choice choice);

}  // namespace stripmeta
