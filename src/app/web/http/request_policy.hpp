// Which requests may reach the handlers: the server has no login, so a web page that the user
// visits must not be able to drive it (cross-site requests, names rebound to 127.0.0.1).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::web {

struct RequestPolicy {
  bool checkHost = false;                 // on while listening on a loopback address
  std::vector<std::string> allowOrigins;  // extra origins, exactly as browsers send them

  // The reason to refuse, or nothing when the request may pass. An absent header is passed as
  // nullopt.
  std::optional<std::string> refusal(std::optional<std::string_view> host,
                                     std::optional<std::string_view> origin) const;

  // Whether an Origin header value is acceptable: a loopback http(s) origin, a non-web scheme or
  // an absolute path (a packaged front-end), or one of allowOrigins. "null" is not.
  bool originAllowed(std::string_view origin) const;
};

// Splits a comma-separated option value into trimmed, non-empty origins.
std::vector<std::string> splitOrigins(std::string_view list);

// The policy the server applies; set once at start-up.
RequestPolicy& requestPolicy();

}  // namespace kivo::web
