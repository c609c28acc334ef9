// Thumbnails: any PNG, JPEG or GIF file below the pixel limit, fitted into 120 x 120 pixels with
// the Mitchell-Netravali filter, and the PNG encoding of such a picture. libvips does the decoding,
// resampling and encoding; several threads may make thumbnails of different files at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/util/error.hpp"

typedef struct _VipsImage VipsImage;  // NOLINT(bugprone-reserved-identifier): libvips' own name

namespace kivo::img {

// The one value MakeThumbnail gives for a file over the pixel limit; compare by identity.
extern const Error ErrNoThumbnail;  // "image should not produce thumbnail"

// What any file whose leading bytes are not PNG, JPEG or GIF gets; libvips never sees such a file.
extern const Error ErrUnknownFormat;  // "image: unknown format"

inline constexpr int kThumbnailBox = 120;                         // width and height of the box
inline constexpr std::int64_t kThumbnailPixelLimit = 26'214'400;  // 5120 x 5120 still passes

// Starts libvips with its operation cache off, so that the server never keeps decoded images
// between requests. Called by main at start-up; later calls do nothing. Panics if libvips cannot
// start.
void initVips();

// A decoded picture: owns one reference to a libvips image whose pixels are in memory.
class Picture {
 public:
  Picture() noexcept = default;
  explicit Picture(VipsImage* adopted) noexcept : image_(adopted) {}  // takes over a reference

  explicit operator bool() const noexcept { return image_ != nullptr; }
  int width() const noexcept;
  int height() const noexcept;
  int bands() const noexcept;
  VipsImage* get() const noexcept { return image_.get(); }

 private:
  struct Unref {
    void operator()(VipsImage* image) const noexcept;
  };
  std::unique_ptr<VipsImage, Unref> image_;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The header of an image file, read without decoding any pixel.
struct DecodeConfig {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string colorModel;  // libvips's name for the colour space: "srgb", "b-w", "cmyk", "rgb16"...
};

struct DecodeConfigResult {
  DecodeConfig config;
  std::string format;  // the decoder's name: "png", "jpeg" or "gif"
  Error err;
};

// Opens the file, reads its header only and closes it. A missing or unreadable file gives
// "open PATH: REASON"; an unregistered format ErrUnknownFormat; a broken header libvips's message.
DecodeConfigResult readDecodeConfig(const std::string& path);

// The size a width x height image gets in the thumbnail box: itself when it fits, otherwise
// width first, then height, each by whole-number division (never below 1 pixel).
Size thumbnailSize(Size source);

// The picture fitted into the thumbnail box, shown upright by its EXIF orientation (a portrait
// stored as landscape pixels with orientation 6 comes back portrait, and the box rule applies to
// that shown size): unchanged but for that turn when it already fits, else resampled with the
// Mitchell filter, one pass per axis. Large sources are first scaled down cheaply to no less
// than a few times the box (JPEG by DCT scaling on load, PNG and GIF by averaging whole blocks);
// the Mitchell pass does the rest. CMYK comes back as sRGB; alpha is kept. Errors, in the order
// they are checked: those of readDecodeConfig, ErrNoThumbnail above the pixel limit (no pixel
// decoded), then the decoding error, including a file replaced by another between the readings.
Result<Picture> MakeThumbnail(const std::string& path);

// The picture as a PNG file in memory, by libvips's encoder at its default compression. Metadata
// (profiles, EXIF, text) is left out: a thumbnail carries pixels only.
Result<std::string> PNGImageToBytes(const Picture& picture);

}  // namespace kivo::img
