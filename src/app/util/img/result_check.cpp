#include "app/util/img/result_check.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "app/util/img/execute.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/jpeg_strict.hpp"
#include "app/util/img/process.hpp"
#include "app/util/img/same_pixels.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/img/vips_detail.hpp"
#include "app/util/user_file.hpp"
#include "app/util/util.hpp"

namespace kivo::img {
namespace {

// By the leading bytes only, like every other look at a user's file: a WebP is a RIFF file of
// the kind "WEBP".
std::string sniff(int fd) {
  const std::string head = util::readHead(fd, 12);
  if (head.size() == 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0)
    return std::string(kWebp);
  return DetectBytesFormat(head.substr(0, 4));
}

// A lazy image of every frame, read once from top to bottom. Warnings of the JPEG decoder count as failures:
// corrupt entropy data is only a warning to libjpeg, and our own encoder never causes one. Read by libvips's
// file loaders (through the descriptor's own name, on the file already opened and checked): they report
// damage in the last rows that the stream loaders let pass.
Result<Ref<VipsImage>> load(const std::string& file, std::string_view format) {
  VipsImage* out = nullptr;
  int status = -1;
  const char* name = file.c_str();
  // Sequential: the pixels stream through the decoder once, a strip at a time, so a 100-megapixel
  // result costs a few rows of memory rather than the whole picture.
  constexpr auto kOnce = VIPS_ACCESS_SEQUENTIAL;
  if (format == kPng)
    status = vips_pngload(name, &out, "access", kOnce, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  else if (format == kJpg)
    status = vips_jpegload(name, &out, "access", kOnce, "fail_on", VIPS_FAIL_ON_WARNING, nullptr);
  else if (format == kGif)
    status = vips_gifload(name, &out, "access", kOnce, "n", -1, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  else if (format == kWebp)
    status = vips_webpload(name, &out, "access", kOnce, "n", -1, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  else return {nullptr, Error::New("not PNG, JPEG, GIF or WebP")};
  Ref<VipsImage> image(out);
  if (status != 0) return {nullptr, vipsError("unreadable header")};
  return {std::move(image), {}};
}

struct ResultFile {
  Shape shape;
  util::UniqueFd fd;  // the loaders read through its name as long as the image lives
  Ref<VipsImage> image;
};

// Opened here first, as a regular file, rather than by libvips, which would wait on a FIFO.
Result<ResultFile> openChecked(const std::string& path) {
  initVips();
  Result<util::OpenedFile> file = util::openUserFile(path);
  if (file.err) return {{}, file.err};
  if (file.out.identity.size == 0) return {{}, Error::New("empty file")};
  ResultFile opened;
  opened.shape.format = sniff(file.out.fd.get());
  opened.fd = std::move(file.out.fd);
  Result<Ref<VipsImage>> image =
      load("/proc/self/fd/" + std::to_string(opened.fd.get()), opened.shape.format);
  if (image.err) return {{}, image.err};
  opened.image = std::move(image.out);
  VipsImage* header = opened.image.get();
  opened.shape.width = vips_image_get_width(header);
  opened.shape.height = vips_image_get_page_height(header);
  opened.shape.frames = vips_image_get_n_pages(header);
  return {std::move(opened), {}};
}

Error invalid(const Error& why) { return Errorf("the tool's result is not a valid image: {}", why); }

}  // namespace

Result<Shape> readShape(const std::string& path) {
  Result<ResultFile> opened = openChecked(path);
  if (opened.err) return {{}, Errorf("the image cannot be read: {}", opened.err)};
  return {opened.out.shape, {}};
}

namespace {

Error checkOutline(const Shape& shape, const Shape& original, std::string_view format) {
  if (shape.width != original.width || shape.height != original.height)
    return Errorf("the tool's result is {}x{} pixels, the image {}x{}", shape.width, shape.height,
                  original.width, original.height);
  // A conversion may merge frames; within one format every frame must stay.
  if (format != kWebp && shape.frames != original.frames)
    return Errorf("the tool's result has {} frames, the image {}", shape.frames, original.frames);
  return {};
}

// Pulls every row of every frame through the decoder, a strip at a time on this thread: damage
// anywhere fails here. Decoders read sequentially anyway, and a pool of workers would each hold
// strips of their own (tens of MiB for a 10,000-pixel-wide picture on a machine of many cores).
Error pullEveryRow(VipsImage* image) {
  Ref<VipsRegion> region(vips_region_new(image));
  constexpr int kStrip = 16;
  for (int top = 0; top < image->Ysize; top += kStrip) {
    VipsRect rows{0, top, image->Xsize, std::min(kStrip, image->Ysize - top)};
    if (vips_region_prepare(region.get(), &rows) != 0) return vipsError("it does not decode");
  }
  return {};
}

// What decoding found: the result's damage, or why it could not be told (the checker did not
// run, went over a limit, or was stopped by a cancel or the server's stop): no fault of the
// result, and reported as what it is.
struct Decoded {
  Error damage;
  Error untold;
};

// The strict decode of a JPEG in the checker, a process of its own under the tools' limits: a
// progressive picture's coefficients (two bytes a sample, about 200 MB for 100 megapixels) never
// take the server's memory, a decoder fault ends that process alone, and a cancel stops it like
// any tool. It reads the result through the descriptor already opened and checked.
Decoded decodeJpegApart(int fd) {
  const ToolSettings& settings = toolSettings();
  if (settings.checker.empty()) return {decodeJpegStrictly(fd), {}};
  ProcessRequest request;
  request.program = settings.checker;
  request.argv = {settings.checker};
  request.limits = settings.limits;
  request.inputFd = fd;
  ProcessOutcome run = runProcess(request);
  if (run.startError) return {{}, run.startError};
  if (run.stopped) return {{}, run.stopped};
  if (WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0) return {};
  const std::string_view complaint = util::withoutTrailingSpace(run.err);
  return {Error::New(complaint.empty() ? terminationText(run.waitStatus) : std::string(complaint)), {}};
}

// Every pixel of every frame decodes. A JPEG is read by libjpeg alone, every warning failing: the
// same library libvips would read it with, more strictly, so a second decode would find nothing.
Error decodeWhole(ResultFile& opened) {
  const Decoded decoded = opened.shape.format == kJpg ? decodeJpegApart(opened.fd.get())
                                                      : Decoded{pullEveryRow(opened.image.get()), {}};
  if (decoded.untold) return decoded.untold;
  return decoded.damage ? invalid(decoded.damage) : Error{};
}

std::string byDescriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Error checkResult(const std::string& result, const Shape& original, std::string_view format) {
  Result<ResultFile> opened = openChecked(result);
  if (opened.err) return invalid(opened.err);
  if (opened.out.shape.format != format) return invalid(Errorf("it is not {}", format));
  if (Error err = decodeWhole(opened.out)) return err;
  return checkOutline(opened.out.shape, original, format);
}

Error checkLosslessResult(const std::string& result, const Shape& original, int originalFd) {
  Result<ResultFile> opened = openChecked(result);
  if (opened.err) return invalid(opened.err);
  const Shape& shape = opened.out.shape;
  if (shape.format != original.format) return invalid(Errorf("it is not {}", original.format));
  if (Error err = checkOutline(shape, original, shape.format)) return err;  // read from the header alone
  if (shape.format != kJpg) {
    if (Error err = decodeWhole(opened.out)) return err;
    return samePixels(byDescriptor(originalFd), byDescriptor(opened.out.fd.get()));
  }
  const JpegComparison compared = decodeJpegStrictlyAs(opened.out.fd.get(), originalFd);
  if (compared.original) return Errorf("the image cannot be read: {}", compared.original);
  if (compared.result) return invalid(compared.result);
  if (compared.differs) return ErrPixelsDiffer;
  return {};
}

}  // namespace kivo::img
