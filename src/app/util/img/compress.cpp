#include "app/util/img/compress.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/util/copy_file.hpp"
#include "app/util/img/execute.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/jpeg_sampling.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::img {
namespace {

bool mentions(const Error& err, std::string_view text) {
  return err.message().find(text) != std::string::npos;
}

// A tolerated error is dropped; out stays whatever the tool gave.
Result<std::string> tolerate(Result<std::string> run, bool (*tolerated)(const Error&)) {
  if (run.err && tolerated(run.err)) run.err = {};
  return run;
}

bool gifsicleWarning(const Error& err) {
  return std::any_of(warningWhitelist.begin(), warningWhitelist.end(),
                     [&err](std::string_view w) { return mentions(err, w); });
}

// Both WebP encoders end their report with the output size in bytes, even when they complain.
bool webpSizeReport(const Error& err) { return mentions(err, "bytes"); }

// The encoder and its leading switches for a source format; no encoder for the others.
bool webpEncoder(const std::string& format, bool lossless, std::string& tool,
                 std::vector<std::string>& args) {
  if (format == kGif) {
    tool = "gif2webp";
    if (!lossless) args.push_back("-lossy");
    return true;
  }
  if (format == kJpg || format == kPng) {
    tool = "cwebp";
    if (lossless) args.push_back("-lossless");
    return true;
  }
  return false;
}

}  // namespace

Result<std::string> Pngquant(const std::string& fullPath, const std::string& outputPath) {
  return Execute("pngquant-mod", {fullPath, "--output=" + outputPath, "--quality=10-98", "-f"});
}

Result<std::string> Advpng(const std::string& fullPath) { return Execute("advpng", {"-z", "-3", fullPath}); }

Result<std::string> Advdef(const std::string& fullPath) { return Execute("advdef", {"-z", "-3", fullPath}); }

Result<std::string> CompressPng(const std::string& fullPath, const std::string& outputPath) {
  // The probe must see the source as it was: compressing in place, the quantiser replaces it. It
  // reads the chunks' heads only, never the image.
  Result<bool> keepChunks = pngFileHasChunksToKeep(fullPath);
  if (keepChunks.err) return {{}, keepChunks.err};
  Result<std::string> quantised = Pngquant(fullPath, outputPath);
  // 99: the quality floor could not be met and nothing was written; the source is recompressed
  // instead, from a fresh copy, never from whatever an earlier run left at the destination.
  if (quantised.err && !mentions(quantised.err, "status 99")) return quantised;
  if (quantised.err && outputPath != fullPath)
    if (Error err = util::CopyFile(fullPath, outputPath)) return {{}, err};
  // advpng rewrites the file with the critical chunks only; advdef recompresses the image data
  // and leaves every other chunk alone, so a source with chunks worth keeping goes to advdef.
  return keepChunks.out ? Advdef(outputPath) : Advpng(outputPath);
}

Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath) {
  // Chroma the source had already halved holds no detail worth full-resolution bytes: at equal
  // butteraugli score, following 4:2:2 sources too (2x1) takes 12 % off their bytes.
  const std::string sampling = jpegChromaSampling(fullPath);
  // The encoder writes into the destination itself: a huge picture never passes through memory.
  util::UniqueFd output(
      ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!output) return {{}, SysError("open", outputPath, errno)};
  Result<std::string> encoded = Execute(
      "cjpeg-mod", {"-optimize", "-quality", "67", "-sample", sampling, "-quant-table", "3", fullPath},
      output.get());
  if (!encoded.err && output.close() != 0) encoded.err = SysError("close", outputPath, errno);
  return encoded;
}

Result<std::string> Gifsicle(const std::string& fullPath, const std::string& outputPath) {
  return tolerate(Execute("gifsicle", {"-O5", "--lossy=30", "-o", outputPath, fullPath}), gifsicleWarning);
}

Result<std::string> CompressWebp(const std::string& inputPath, const std::string& outputPath, bool lossless) {
  std::string tool;
  std::vector<std::string> args;
  if (!webpEncoder(DetectFileFormat(inputPath), lossless, tool, args))
    return {{}, Error::New("unsupported format for webp compressions")};
  args.insert(args.end(), {"-o", outputPath, "--", inputPath});
  return tolerate(Execute(tool, args), webpSizeReport);
}

}  // namespace kivo::img
