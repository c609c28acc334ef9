// cjpeg-mod: re-encodes the JPEG named by its last argument and writes the result to standard
// output. Success prints nothing else; any failure prints one line on standard error, writes
// nothing on standard output and exits non-zero (2 for damaged input data, 1 otherwise).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "decode.hpp"
#include "encode.hpp"
#include "options.hpp"
#include "quant_tables.hpp"

namespace {

constexpr int kFailure = 1;
constexpr int kDamagedInput = 2;

int fail(const std::string& message, int status = kFailure) {
  std::string line = "cjpeg-mod: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

bool readWhole(const std::string& path, std::string& content, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "can't open " + path + ": " + std::strerror(errno);
    return false;
  }
  FileCloser closer{fd};
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n > 0) content.append(buffer.data(), static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  error = "can't read " + path + ": " + std::strerror(errno);
  return false;
}

bool writeWhole(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cjpegmod::Options options;
  if (std::string bad = cjpegmod::parseOptions(argc, argv, options); !bad.empty()) return fail(bad);
  if (options.quantTable >= 0 && !cjpegmod::isKnownQuantTable(options.quantTable))
    return fail("unsupported quantisation table " + std::to_string(options.quantTable));

  std::string source, error;
  if (!readWhole(options.input, source, error)) return fail(error);
  cjpegmod::Raster raster;
  if (!cjpegmod::decodeJpeg(source, options.sampling, raster, error))
    return fail(options.input + ": " + error, kDamagedInput);
  std::string jpeg;
  if (!cjpegmod::encodeJpeg(raster, options, jpeg, error)) return fail(error);
  if (!writeWhole(jpeg)) return fail(std::string("can't write output: ") + std::strerror(errno));
  return 0;
}
