// Range and conditional headers of a file download, as the HTTP parser hands them over: the
// chosen parts always lie inside the file and add up to no more than it, If-Range holds only for
// the file's own date, and without any condition, or with only date conditions on a file whose
// date is unknown, the file is sent.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/web/files/byte_ranges.hpp"
#include "app/web/files/http_date.hpp"
#include "app/web/files/preconditions.hpp"
#include "app/web/http/header_text.hpp"
#include "check.hpp"

namespace {

namespace http = boost::beast::http;
using namespace kivo::web;

void checkRanges(const Request& request, std::int64_t size) {
  auto header = headerValue(request, "Range");
  RangeSelection selection = selectRanges(header, size);
  if (!header) FUZZ_CHECK(selection.kind == RangeSelection::Kind::Whole);
  if (selection.kind != RangeSelection::Kind::Parts) {
    FUZZ_CHECK(selection.parts.empty());
    return;
  }
  FUZZ_CHECK(!selection.parts.empty());
  std::int64_t left = size;
  for (const ByteRange& r : selection.parts) {
    FUZZ_CHECK(r.start >= 0 && r.length >= 1 && r.start <= size - r.length);
    FUZZ_CHECK(r.length <= left);
    left -= r.length;
    FUZZ_CHECK(r.contentRange(size).starts_with("bytes "));
  }
}

void checkConditions(const Request& request, std::optional<std::int64_t> modified) {
  const bool tags = headerValue(request, "If-Match") || headerValue(request, "If-None-Match");
  const bool dates = headerValue(request, "If-Modified-Since") || headerValue(request, "If-Unmodified-Since");
  Precondition outcome = evaluatePreconditions(request, modified);
  if (!tags && (!dates || !modified)) FUZZ_CHECK(outcome == Precondition::Proceed);

  auto ifRange = headerValue(request, "If-Range");
  if (ifRangeHolds(request, modified) && ifRange)
    FUZZ_CHECK(modified && parseHttpDate(trimOWS(*ifRange)) == modified);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto fileSize =
      input.ConsumeIntegralInRange<std::int64_t>(0, std::numeric_limits<std::int64_t>::max());
  std::optional<std::int64_t> modified;
  if (input.ConsumeBool()) modified = input.ConsumeIntegral<std::int64_t>();
  // The rest is the header block of a GET, read by the same parser as the server's.
  const std::string head =
      "GET /image/1/original HTTP/1.1\r\n" + input.ConsumeRemainingBytesAsString() + "\r\n\r\n";
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return 0;
  const Request& request = parser.get();

  checkRanges(request, fileSize);
  checkConditions(request, modified);
  return 0;
}
