// Which metadata each choice removes, decided key by key on exiv2's decoded records.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // exiv2 0.27 still names std::auto_ptr
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace stripmeta {

enum class Choice {
  // Where and with which device the picture was taken: GPS, serial numbers, maker notes, owner
  // names, the embedded thumbnail, XMP location and history. Capture date, copyright, author,
  // colour profile and orientation stay.
  Private,
  // Everything but the colour profile and the orientation, which change how the picture looks.
  None,
};

// Edit decoded metadata in memory; the caller writes it back.
void applyToExif(Exiv2::ExifData& exif, Choice choice);
void applyToXmp(Exiv2::XmpData& xmp, Choice choice);
// Every kind exiv2 reads from a JPEG or WebP file, its comment included.
void apply(Exiv2::Image& image, Choice choice);

}  // namespace stripmeta
