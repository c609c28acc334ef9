// The conditional request headers of a GET for a file (RFC 7232), judged against the file's
// modification time alone: served files carry no entity tag, so no tag ever matches.
#pragma once

#include <cstdint>
#include <optional>

#include "app/web/http/context.hpp"

namespace kivo::web {

enum class Precondition {
  Proceed,      // answer with the file
  NotModified,  // 304: the client's copy is current
  Failed,       // 412
};

// lastModified: seconds since 1970 UTC, or nothing when the file's time is unknown (then the
// date conditions are ignored). The headers are evaluated in the order of RFC 7232 section 6.
Precondition evaluatePreconditions(const Request& request, std::optional<std::int64_t> lastModified);

// Whether a Range header may be honoured: true without If-Range, else only when If-Range holds
// the file's exact modification date (an entity tag never matches).
bool ifRangeHolds(const Request& request, std::optional<std::int64_t> lastModified);

}  // namespace kivo::web
