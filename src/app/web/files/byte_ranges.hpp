// The Range header of a GET for a file (RFC 7233, unit "bytes").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::web {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;  // at least 1

  // "bytes 0-99/1234"
  std::string contentRange(std::int64_t size) const;
};

struct RangeSelection {
  enum class Kind {
    Whole,          // send the whole file with 200
    Parts,          // send these parts with 206
    Unsatisfiable,  // 416 with "bytes */size"
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> parts;  // in the order asked for; only with Parts
};

// What to send of a file of size bytes for the Range header value (nothing: no header).
// Another unit than "bytes" is ignored. A malformed set, or one of which no range overlaps the
// file, is unsatisfiable; ranges that start past the end are dropped, ends past it are cut. A
// set whose lengths add up to more than the file is ignored, so that overlapping ranges cannot
// make one request send a file many times over.
RangeSelection selectRanges(std::optional<std::string_view> header, std::int64_t size);

}  // namespace kivo::web
