// pngquant-mod: quantises the PNG named on the command line to at most 256 colours and writes it
// to --output, keeping the source's colour and EXIF chunks. Success prints nothing. Exit status
// 99 (pngquant's) when the result would be below the minimum quality: then nothing is written.
// Any other failure prints one line on standard error and writes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "options.hpp"
#include "png_file.hpp"
#include "quantise.hpp"

namespace {

// pngquant's exit statuses, which callers may already test for.
constexpr int kBadArguments = 1;
constexpr int kReadError = 2;
constexpr int kNotOverwriting = 15;
constexpr int kCannotWrite = 16;
constexpr int kQualityTooLow = 99;

int fail(const std::string& message, int status) {
  std::string line = "pngquant-mod: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool readWhole(const std::string& path, std::string& content, std::string& error) {
  FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    error = "can't open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n > 0) content.append(buffer.data(), static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  error = "can't read " + path + ": " + std::strerror(errno);
  return false;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The result goes to a scratch file beside the output and takes its place in one rename, so the
// output (which may be the input itself) is never left half-written.
bool replaceFile(const std::string& path, std::string_view content, std::string& error) {
  std::string scratch = path + ".XXXXXX";
  FileCloser file{::mkostemp(scratch.data(), O_CLOEXEC)};
  if (file.fd < 0) {
    error = "can't create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool ok = ::fchmod(file.fd, 0666 & ~mask) == 0 && writeAll(file.fd, content) &&
                  ::close(file.fd) == 0 && (file.fd = -1, ::rename(scratch.c_str(), path.c_str()) == 0);
  if (ok) return true;
  error = "can't write " + path + ": " + std::strerror(errno);
  ::unlink(scratch.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  pngquantmod::Options options;
  if (std::string bad = pngquantmod::parseOptions(argc, argv, options); !bad.empty())
    return fail(bad, kBadArguments);
  struct stat existing;
  if (!options.force && ::stat(options.output.c_str(), &existing) == 0)
    return fail(options.output + " exists; -f replaces it", kNotOverwriting);

  std::string source, error;
  if (!readWhole(options.input, source, error)) return fail(error, kReadError);
  pngquantmod::RgbaImage image;
  if (!pngquantmod::readPng(source, image, error)) return fail(options.input + ": " + error, kReadError);
  source = {};

  pngquantmod::IndexedImage quantised;
  switch (pngquantmod::quantise(image, options, quantised, error)) {
    case pngquantmod::Quantised::Done: break;
    case pngquantmod::Quantised::QualityTooLow: return kQualityTooLow;
    case pngquantmod::Quantised::Failed: return fail(options.input + ": " + error, kReadError);
  }
  std::string png;
  if (!pngquantmod::writePng(quantised, image.chunks, png, error))
    return fail(options.output + ": " + error, kCannotWrite);
  if (!replaceFile(options.output, png, error)) return fail(error, kCannotWrite);
  return 0;
}
