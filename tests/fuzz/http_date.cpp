// HTTP dates: a date read from a client is written back as an IMF-fixdate that reads as the same
// second, and any second we may write reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "app/web/files/http_date.hpp"
#include "check.hpp"

namespace {

using kivo::web::formatHttpDate;
using kivo::web::parseHttpDate;

void checkWritten(std::int64_t seconds) {
  const std::string text = formatHttpDate(seconds);
  FUZZ_CHECK(text.size() == 29 && text.ends_with(" GMT"));
  FUZZ_CHECK(parseHttpDate(text) == seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto seconds = input.ConsumeIntegral<std::int64_t>();
  const std::string text = input.ConsumeRemainingBytesAsString();
  if (auto parsed = parseHttpDate(text)) {
    FUZZ_CHECK(kivo::web::httpDateCanHold(*parsed));
    checkWritten(*parsed);
  }
  if (kivo::web::httpDateCanHold(seconds)) checkWritten(seconds);
  return 0;
}
