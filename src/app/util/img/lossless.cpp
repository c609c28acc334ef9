#include "app/util/img/lossless.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "app/util/copy_file.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/execute.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::img {
namespace {

bool isAncillary(std::string_view type) { return type.size() == 4 && type[0] >= 'a' && type[0] <= 'z'; }

// An ancillary chunk whose fourth letter is upper case depends on the image data as stored
// ("unsafe to copy"); optipng rewrites these ones to match the colour type it picks.
constexpr std::array<std::string_view, 8> kOptipngRewrites{"iCCP", "sRGB", "gAMA", "cHRM",
                                                           "sBIT", "bKGD", "tRNS", "hIST"};

bool reencodingIsSafe(const std::vector<std::string>& types) {
  return std::none_of(types.begin(), types.end(), [](const std::string& t) {
    const bool unsafeToCopy = isAncillary(t) && t[3] >= 'A' && t[3] <= 'Z';
    return unsafeToCopy &&
           std::find(kOptipngRewrites.begin(), kOptipngRewrites.end(), t) == kOptipngRewrites.end();
  });
}

bool gifsicleWarned(const Error& err) {
  return std::any_of(warningWhitelist.begin(), warningWhitelist.end(),
                     [&err](std::string_view w) { return err.message().find(w) != std::string::npos; });
}

// The scratch file the recipe writes (a result's flush comes with the rename that commits it).
Error copyTo(const std::string& source, const std::string& scratch) {
  util::UniqueFd out(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return SysError("open", scratch, errno);
  return util::copyIntoFile(source, out.get(), scratch).err;
}

}  // namespace

Result<std::string> JpegLossless(const std::string& fullPath, const std::string& outputPath) {
  return Execute("jpegtran", {"-copy", "all", "-optimize", "-progressive", "-outfile", outputPath, fullPath});
}

Result<std::string> PngLossless(const std::string& fullPath, const std::string& outputPath) {
  // The tools work in place, on a copy: the source is never handed to them for writing. Copied
  // and walked a buffer at a time, so a huge image never passes through the server's memory.
  if (outputPath != fullPath)
    if (Error err = copyTo(fullPath, outputPath)) return {{}, err};
  Result<std::vector<std::string>> types = pngFileChunkTypes(fullPath);
  if (types.err) return {{}, types.err};
  // optipng picks the smallest colour type, bit depth and filters; advdef then deflates the data
  // again with zopfli. On 15 of the corpus's PNGs this pair saved 36 % where zopflipng followed
  // by advdef saved 30 %, in a twentieth of the time.
  if (reencodingIsSafe(types.out)) {
    Result<std::string> optimised = Execute("optipng", {"-quiet", "-o2", "--", outputPath});
    if (optimised.err) return optimised;
  }
  return Execute("advdef", {"-z", "-4", outputPath});
}

Result<std::string> GifLossless(const std::string& fullPath, const std::string& outputPath) {
  Result<std::string> run = Execute("gifsicle", {"-O3", "-o", outputPath, fullPath});
  if (run.err && gifsicleWarned(run.err)) run.err = {};
  return run;
}

}  // namespace kivo::img
