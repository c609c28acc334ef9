// Format sniffing: only the first four bytes count, the answer is one of the known names, and a
// file holding the bytes is sniffed as the bytes are.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/util/img/format.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace img = kivo::img;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string format = img::DetectBytesFormat(bytes);
  FUZZ_CHECK(format == img::DetectBytesFormat(bytes.substr(0, 4)));
  FUZZ_CHECK(format.empty() || format == img::kPng || format == img::kJpg || format == img::kGif ||
             format == img::kBmp);
  FUZZ_CHECK(format.empty() || size >= 4);

  static const int fd = ::memfd_create("sniffed", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  FUZZ_CHECK(img::DetectFileFormat("/proc/self/fd/" + std::to_string(fd)) == format);
  return 0;
}
