#include "app/web/files/byte_ranges.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "app/web/http/header_text.hpp"

namespace kivo::web {
namespace {

constexpr std::string_view kUnit = "bytes=";

// One element of the set after parsing: a range, nothing (it misses the file), or malformed.
struct Element {
  bool malformed = false;
  std::optional<ByteRange> range;
};

// A non-empty run of decimal digits; values too large for 64 bits saturate (they lie past any
// file anyway).
std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return value;
}

// "-N": the last N bytes.
Element suffixRange(std::string_view count, std::int64_t size) {
  auto n = decimal(count);
  if (!n) return {true, {}};
  std::int64_t length = std::min(*n, size);
  if (length == 0) return {};
  return {false, ByteRange{size - length, length}};
}

// "A-B" or "A-".
Element spanRange(std::string_view first, std::string_view last, std::int64_t size) {
  auto start = decimal(first);
  if (!start) return {true, {}};
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto given = decimal(last);
    if (!given || *given < *start) return {true, {}};
    end = std::min(end, *given);
  }
  if (*start >= size) return {};
  return {false, ByteRange{*start, end - *start + 1}};
}

Element parseElement(std::string_view element, std::int64_t size) {
  size_t dash = element.find('-');
  if (dash == std::string_view::npos) return {true, {}};
  std::string_view first = trimOWS(element.substr(0, dash)), last = trimOWS(element.substr(dash + 1));
  return first.empty() ? suffixRange(last, size) : spanRange(first, last, size);
}

RangeSelection unsatisfiable() { return {RangeSelection::Kind::Unsatisfiable, {}}; }

}  // namespace

std::string ByteRange::contentRange(std::int64_t size) const {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

RangeSelection selectRanges(std::optional<std::string_view> header, std::int64_t size) {
  if (!header) return {};
  std::string_view value = trimOWS(*header);
  if (value.size() < kUnit.size() || !boost::beast::iequals(value.substr(0, kUnit.size()), kUnit)) return {};
  value.remove_prefix(kUnit.size());
  RangeSelection selection{RangeSelection::Kind::Parts, {}};
  bool anyElement = false;
  // What the lengths so far leave of the file; kept rather than their sum, which could overflow
  // for a (sparse) file of more than 4 EiB.
  std::int64_t left = size;
  bool moreThanFile = false;
  for (std::string_view element : splitList(value)) {
    if (element.empty()) continue;  // empty list elements are allowed and mean nothing
    anyElement = true;
    Element parsed = parseElement(element, size);
    if (parsed.malformed) return unsatisfiable();
    if (!parsed.range) continue;
    if (parsed.range->length > left) moreThanFile = true;
    else left -= parsed.range->length;
    selection.parts.push_back(*parsed.range);
  }
  if (!anyElement || selection.parts.empty()) return unsatisfiable();
  if (moreThanFile) return {};
  return selection;
}

}  // namespace kivo::web
