/*
 * Deletes records from exiv2's decoded metadata according to the choice. Private works from lists
 * of what to remove, so an unlisted record stays; None works the other way round and keeps just
 * the EXIF orientation. The EXIF and XMP functions also serve callers that hold such a block on
 * its own, while apply runs both on a whole image and then handles IPTC and the comment. The
 * colour profile is not touched.
 */
#include "rules.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace stripmeta {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr shortens itself to the text, so a key shorter than the prefix compares unequal instead
  // of reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}

// Entries match as prefixes: "Xmp.exif.GPS" covers Xmp.exif.GPSLatitude, and
// "Xmp.iptcExt.LocationCreated" covers the nested keys below it. A new entry therefore also
// removes every longer key that starts with it, and a closing dot limits it to a whole group.
bool listed(std::string_view key, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [key](std::string_view p) { return startsWith(key, p); });
}

// EXIF records that tell where, with which device or by whom a photo was taken. Maker notes are
// found by their group (every maker's notes decode into groups of their own) or their tag.
constexpr std::array<std::string_view, 9> kPrivateExif{"Exif.GPSInfo.",
                                                       "Exif.Image.GPSTag",
                                                       "Exif.Photo.BodySerialNumber",
                                                       "Exif.Photo.LensSerialNumber",
                                                       "Exif.Photo.CameraOwnerName",
                                                       "Exif.Image.CameraSerialNumber",
                                                       "Exif.Photo.ImageUniqueID",
                                                       "Exif.Photo.MakerNote",
                                                       "Exif.MakerNote."};

// XMP: positions, places, serial numbers, owners and the editing history (xmpMM, ancestors).
constexpr std::array<std::string_view, 20> kPrivateXmp{"Xmp.exif.GPS",
                                                       "Xmp.photoshop.City",
                                                       "Xmp.photoshop.State",
                                                       "Xmp.photoshop.Country",
                                                       "Xmp.photoshop.DocumentAncestors",
                                                       "Xmp.iptc.Location",
                                                       "Xmp.iptc.CountryCode",
                                                       "Xmp.iptcExt.LocationCreated",
                                                       "Xmp.iptcExt.LocationShown",
                                                       "Xmp.xmpMM.",
                                                       "Xmp.aux.SerialNumber",
                                                       "Xmp.aux.LensSerialNumber",
                                                       "Xmp.aux.OwnerName",
                                                       "Xmp.exifEX.BodySerialNumber",
                                                       "Xmp.exifEX.LensSerialNumber",
                                                       "Xmp.exifEX.CameraOwnerName",
                                                       "Xmp.exifEX.Gps",
                                                       "Xmp.exif.ImageUniqueID",
                                                       "Xmp.tiff.CameraSerialNumber",
                                                       "Xmp.exifEX.ImageUniqueID"};

// IPTC IIM: the place fields.
constexpr std::array<std::string_view, 7> kPrivateIptc{
    "Iptc.Application2.City",        "Iptc.Application2.SubLocation", "Iptc.Application2.ProvinceState",
    "Iptc.Application2.CountryCode", "Iptc.Application2.CountryName", "Iptc.Application2.LocationCode",
    "Iptc.Application2.LocationName"};

template <typename Data, typename Drop>
void eraseIf(Data& data, Drop drop) {
  // erase invalidates the iterator it is given, so the loop goes on from the one it returns and
  // steps forward only past kept records.
  for (auto it = data.begin(); it != data.end();) it = drop(*it) ? data.erase(it) : std::next(it);
}

}  // namespace

void applyToExif(Exiv2::ExifData& exif, Choice choice) {
  // Runs for both choices. With Private this call is what removes the thumbnail, as no prefix in
  // the list covers its records.
  Exiv2::ExifThumb(exif).erase();  // the original's thumbnail: it may show what was cropped away
  if (choice == Choice::None) {
    // An image without an orientation record ends up with no EXIF at all, which callers can test
    // with empty().
    eraseIf(exif, [](const Exiv2::Exifdatum& d) { return d.key() != "Exif.Image.Orientation"; });
    return;
  }
  eraseIf(exif, [](const Exiv2::Exifdatum& d) {
    // The group test catches keys such as Exif.Canon.SerialNumber, which match no listed prefix.
    // Dropping only the raw maker note would leave these decoded records behind.
    return listed(d.key(), kPrivateExif) || Exiv2::ExifTags::isMakerGroup(d.groupName());
  });
}

void applyToXmp(Exiv2::XmpData& xmp, Choice choice) {
  // XMP has no exception for orientation: the one kept with None is the EXIF record.
  if (choice == Choice::None) xmp.clear();
  else eraseIf(xmp, [](const Exiv2::Xmpdatum& d) { return listed(d.key(), kPrivateXmp); });
}

// Works on metadata that has already been read, so readMetadata must come first; the image's
// stored data changes only when the caller writes it back.
void apply(Exiv2::Image& image, Choice choice) {
  applyToExif(image.exifData(), choice);
  applyToXmp(image.xmpData(), choice);
  if (choice == Choice::Private) {
    eraseIf(image.iptcData(), [](const Exiv2::Iptcdatum& d) { return listed(d.key(), kPrivateIptc); });
    return;
  }
  // applyToXmp has just emptied the records with None. exiv2 holds the raw packet apart from them,
  // so it is cleared as well.
  if (image.xmpData().empty()) image.clearXmpPacket();
  image.clearIptcData();
  image.clearComment();
}

}  // namespace stripmeta
