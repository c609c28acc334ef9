// HTTP dates: the IMF-fixdate we send, and the three forms a client may send back
// (IMF-fixdate, the obsolete RFC 850 form and asctime's), all in UTC at whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::web {

// Whether the seconds since 1970-01-01 UTC fall in the years an HTTP date can write, 0000 to
// 9999. A file's time outside them (a file system may store any 64-bit time) has no HTTP date.
bool httpDateCanHold(std::int64_t unixSeconds);

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given seconds since 1970-01-01 UTC, which
// httpDateCanHold.
std::string formatHttpDate(std::int64_t unixSeconds);

// Seconds since 1970-01-01 UTC, or nothing when text is no HTTP date.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace kivo::web
