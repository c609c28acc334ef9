#include "app/util/img/compress.hpp"

#include <algorithm>
#include <vector>

#include "app/util/file_io.hpp"
#include "app/util/img/execute.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/jpeg_sampling.hpp"
#include "app/util/img/png_meta.hpp"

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
  // The probe must see the source as it was: compressing in place, the quantiser replaces it.
  Result<std::string> blob = util::readFile(fullPath);
  if (blob.err) return {{}, blob.err};
  Result<std::string> quantised = Pngquant(fullPath, outputPath);
  // 99: the quality floor could not be met and nothing was written; the source is recompressed
  // instead, from a fresh copy, never from whatever an earlier run left at the destination.
  if (quantised.err && !mentions(quantised.err, "status 99")) return quantised;
  if (quantised.err && outputPath != fullPath)
    if (Error err = util::writeFile(outputPath, blob.out, 0666)) return {{}, err};
  // advpng rewrites the file with the critical chunks only; advdef recompresses the image data
  // and leaves every other chunk alone, so a source with chunks worth keeping goes to advdef.
  return pngHasChunksToKeep(blob.out) ? Advdef(outputPath) : Advpng(outputPath);
}

Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath) {
  // Chroma the source had already halved holds no detail worth full-resolution bytes.
  const char* sampling = jpegChromaHalved(fullPath) ? "2x2" : "1x1";
  Result<std::string> encoded = Execute(
      "cjpeg-mod", {"-optimize", "-quality", "67", "-sample", sampling, "-quant-table", "3", fullPath});
  if (encoded.err) return encoded;
  encoded.err = util::writeFile(outputPath, encoded.out, 0666);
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
