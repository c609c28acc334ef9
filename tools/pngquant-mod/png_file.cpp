/*
 * Decodes PNG bytes held in memory to RGBA and encodes indexed pixels back into a string, both
 * through libpng with its own read, write and error callbacks. Each direction builds a
 * heap-allocated state object, then enters one function that calls setjmp and does all the work
 * that may fail. A libpng error stores its message in the state's Trap and jumps back there, and
 * the public function copies the message out. The kept chunks travel as libpng's unknown chunks in
 * both directions, so the same name table is registered for reading and writing.
 */
#include "png_file.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pngquantmod {
namespace {

// libpng reports errors by calling back; the message is kept and control jumps back to the
// setjmp of the function that drives libpng. Warnings are dropped: success prints nothing.
struct Trap {
  char message[256] = {};
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
  // The error pointer is the Trap given when the png struct was created. snprintf cuts the text to
  // 255 characters and a NUL, since libpng's own message buffer may be gone after the jump.
  auto* trap = static_cast<Trap*>(png_get_error_ptr(png));
  std::snprintf(trap->message, sizeof trap->message, "%s", message);
  // libpng requires that an error handler does not return; this makes setjmp return 1, and decode
  // or encode then returns false.
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

png_bytep chunkNames() {
  // libpng wants one flat table of five bytes a name, four letters and a NUL. With six names that
  // is 30 bytes, "sRGB" starting at 5; the zeroed array supplies each NUL. It is built on the
  // first call and shared by reader and writer.
  static std::array<png_byte, 5 * kKeptChunks.size()> names = [] {
    std::array<png_byte, 5 * kKeptChunks.size()> all{};
    for (size_t i = 0; i < kKeptChunks.size(); ++i) std::memcpy(all.data() + 5 * i, kKeptChunks[i].data(), 4);
    return all;
  }();
  return names.data();
}

// Everything the jump may skip lives here, outside the frame that calls setjmp.
struct Reader {
  Trap trap;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Chunks found after the image data are stored here, apart from those in info.
  png_infop end = nullptr;
  std::string_view file;
  size_t at = 0;
  std::vector<png_bytep> rows;
  // libpng accepts null pointers here, so a Reader whose setup stopped halfway is released the
  // same way as a complete one.
  ~Reader() { png_destroy_read_struct(&png, &info, &end); }
};

void readData(png_structp png, png_bytep out, size_t length) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // at never passes the end of file, so the subtraction cannot wrap, whereas at + length could.
  // png_error does not return, so the copy below runs only with enough bytes left.
  if (r->file.size() - r->at < length) png_error(png, "file ends too early");
  std::memcpy(out, r->file.data() + r->at, length);
  r->at += length;
}

void collectChunks(png_structp png, png_infop info, std::vector<Chunk>& chunks) {
  png_unknown_chunkp list = nullptr;
  const int n = png_get_unknown_chunks(png, info, &list);
  // The name and data are copied into strings because libpng's list goes away with the Reader,
  // while the image outlives it. Sizes are passed explicitly since the data may hold NULs.
  for (int i = 0; i < n; ++i)
    chunks.push_back({std::string(reinterpret_cast<const char*>(list[i].name), 4),
                      std::string(reinterpret_cast<const char*>(list[i].data), list[i].size),
                      (list[i].location & PNG_AFTER_IDAT) != 0});
}

bool decode(Reader& r, RgbaImage& image) {
  // Must come before the first libpng call that can fail. After a jump only false is returned, so
  // no local variable is read whose value the jump could have left undefined; image may be partly
  // filled by then.
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, readData);
  // As unknown chunks they are stored verbatim and never interpreted or validated.
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_ALWAYS, chunkNames(),
                              static_cast<int>(kKeptChunks.size()));
  // Reads up to the image data; the transformations below depend on the header found here and must
  // be set before png_read_update_info.
  png_read_info(r.png, r.info);
  png_set_expand(r.png);  // palette and low-bit grey to 8 bits, tRNS to alpha
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  // Adds an opaque fourth byte only where the pixels have no alpha yet, so alpha expanded from
  // tRNS is kept.
  png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  image.width = png_get_image_width(r.png, r.info);
  image.height = png_get_image_height(r.png, r.info);
  const size_t stride = static_cast<size_t>(image.width) * 4;
  // The row pointers below are spaced by stride, so a longer row would run into the next one and
  // past the buffer at the last. A width of 100 must give 400 bytes.
  if (png_get_rowbytes(r.png, r.info) != stride) png_error(r.png, "unexpected row layout");
  image.pixels.resize(stride * image.height);
  r.rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y) r.rows[y] = image.pixels.data() + stride * y;
  png_read_image(r.png, r.rows.data());
  // Reads on to IEND, which is how chunks behind the image data reach r.end.
  png_read_end(r.png, r.end);
  // info comes before end so that the list stays in file order.
  collectChunks(r.png, r.info, image.chunks);
  collectChunks(r.png, r.end, image.chunks);
  return true;
}

struct Writer {
  Trap trap;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // The caller's string; output is appended to it as libpng produces it, so a failed encode can
  // leave a partial file there.
  std::string* sink = nullptr;
  std::vector<png_color> colours;
  std::vector<png_byte> alphas;
  std::vector<png_unknown_chunk> chunks;
  std::vector<png_bytep> rows;
  ~Writer() { png_destroy_write_struct(&png, &info); }
};

void writeData(png_structp png, png_bytep data, size_t length) {
  auto* w = static_cast<Writer*>(png_get_io_ptr(png));
  w->sink->append(reinterpret_cast<const char*>(data), length);
}

void flushData(png_structp) {}

int bitDepthFor(size_t colours) {
  // Picks the smallest PNG depth that can number all colours: 5 colours need indices up to 4 and
  // take 4 bits, as PNG has no 3-bit depth; 17 take 8.
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

// Colour chunks must come before PLTE, and none of the kept ones may not: so everything that
// stood before the image data goes right after IHDR, in its order, the rest after the data.
png_byte locationOf(const Chunk& chunk) { return chunk.afterImage ? PNG_AFTER_IDAT : PNG_HAVE_IHDR; }

// Fills the vectors before encode calls setjmp, so none of them grows in the frame a jump returns
// to. Chunk data and rows are borrowed pointers: image and chunks must stay alive and unchanged
// until encode is done.
void prepare(Writer& w, const IndexedImage& image, const std::vector<Chunk>& chunks) {
  for (const auto& c : image.palette) {
    w.colours.push_back({c[0], c[1], c[2]});
    // Alphas 0, 128, 255, 255 are cut below to 0, 128, since entries without one count as opaque.
    // A fully opaque palette leaves the list empty and encode writes no tRNS.
    w.alphas.push_back(c[3]);
  }
  // tRNS lists alphas up to the last entry that is not opaque.
  while (!w.alphas.empty() && w.alphas.back() == 0xFF) w.alphas.pop_back();
  for (const Chunk& c : chunks) {
    png_unknown_chunk u{};
    // The name field has five bytes; the zeroed struct already holds the closing NUL.
    std::memcpy(u.name, c.name.data(), 4);
    u.data = reinterpret_cast<png_bytep>(const_cast<char*>(c.data.data()));
    u.size = c.data.size();
    u.location = locationOf(c);
    w.chunks.push_back(u);
  }
  w.rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y)
    w.rows[y] = const_cast<png_bytep>(image.indices.data() + static_cast<size_t>(image.width) * y);
}

bool encode(Writer& w, const IndexedImage& image) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &w, writeData, flushData);
  // Indexed data compresses best unfiltered; the recipe's recompressor tunes deflate afterwards.
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(w.png, 9);
  png_set_IHDR(w.png, w.info, image.width, image.height, bitDepthFor(w.colours.size()),
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(w.png, w.info, w.colours.data(), static_cast<int>(w.colours.size()));
  if (!w.alphas.empty())
    png_set_tRNS(w.png, w.info, w.alphas.data(), static_cast<int>(w.alphas.size()), nullptr);
  // Without this libpng would leave out chunks whose last letter is upper-case, such as iCCP or
  // gAMA, because that letter marks them as unsafe to copy.
  png_set_keep_unknown_chunks(w.png, PNG_HANDLE_CHUNK_ALWAYS, chunkNames(),
                              static_cast<int>(kKeptChunks.size()));
  if (!w.chunks.empty())
    png_set_unknown_chunks(w.png, w.info, w.chunks.data(), static_cast<int>(w.chunks.size()));
  png_write_info(w.png, w.info);
  // The indices come one to a byte; this lets libpng squeeze them to the chosen depth. At 2 bits,
  // a row of 5 pixels becomes 2 bytes.
  png_set_packing(w.png);
  png_write_image(w.png, w.rows.data());
  png_write_end(w.png, w.info);
  return true;
}

}  // namespace

bool readPng(std::string_view file, RgbaImage& image, std::string& error) {
  // The size is tested first because png_sig_cmp reads 8 bytes. They are not consumed: reading
  // starts at offset 0, and libpng meets the signature again.
  if (file.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(file.data()), 0, 8) != 0) {
    error = "not a PNG file";
    return false;
  }
  auto r = std::make_unique<Reader>();
  r->file = file;
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->trap, onError, onWarning);
  if (r->png) r->info = png_create_info_struct(r->png);
  if (r->info) r->end = png_create_info_struct(r->png);
  // Each creation depends on the one before, so a null end covers a failure of any of the three.
  if (!r->end) {
    error = "out of memory";
    return false;
  }
  if (decode(*r, image)) return true;
  error = r->trap.message;
  return false;
}

bool writePng(const IndexedImage& image, const std::vector<Chunk>& chunks, std::string& png,
              std::string& error) {
  auto w = std::make_unique<Writer>();
  w->sink = &png;
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->trap, onError, onWarning);
  if (w->png) w->info = png_create_info_struct(w->png);
  if (!w->info) {
    error = "out of memory";
    return false;
  }
  prepare(*w, image, chunks);
  if (encode(*w, image)) return true;
  error = w->trap.message;
  return false;
}

}  // namespace pngquantmod
