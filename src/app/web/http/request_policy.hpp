// Which requests may reach the handlers. Other users of this machine are turned away with their
// connection (peer_users); what is left is the owner's own software, web pages in the owner's
// browser and, on a listener other machines can reach, the network. A web page must not be able
// to drive the server or read from it: cross-site requests, names rebound to 127.0.0.1 and
// extensions are refused. Other machines must show the server's token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/context.hpp"

namespace kivo::web {

// What of a request the policy reads; an absent header is nullopt.
struct RequestFacts {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetchSite;  // Sec-Fetch-Site
  std::optional<std::string_view> fetchMode;  // Sec-Fetch-Mode
  std::optional<std::string_view> fetchDest;  // Sec-Fetch-Dest
  bool pageNavigation = false;                // a GET of the page itself, "/"
  // A browser's CORS preflight: sent without credentials, and it does nothing, so it needs no token.
  bool preflight = false;
  std::optional<std::string> token;  // the token the request shows, however it came
  bool tokenInAddress = false;       // shown as "?token=" in the request's target
};

struct PolicyRefusal {
  int status;  // 403, or 401 for a missing or wrong token
  std::string reason;
};

struct RequestPolicy {
  bool checkHost = false;                 // on while listening on a loopback address
  std::vector<std::string> allowOrigins;  // extra origins, exactly as browsers send them
  std::string token;                      // the token every request must show; empty: none
  std::string tokenCookie;                // the name of the cookie that carries it to the page

  // Why the request is refused, or nothing when it may pass.
  std::optional<PolicyRefusal> refusal(const RequestFacts& request) const;

  // Whether an Origin header value is acceptable: a loopback http(s) origin, the origin of the
  // request's own host (host: the Host header), or one of allowOrigins. "null", other schemes and
  // paths are not.
  bool originAllowed(std::string_view origin, std::optional<std::string_view> host = std::nullopt) const;
};

// A Host header value as a browser sends it: a name, an IPv4 address or a bracketed IPv6 address,
// with an optional port. Nothing else (user information, paths, a second port) is.
bool wellFormedHost(std::string_view host);

// The facts of a request; path is its decoded path.
RequestFacts factsOf(const Request& request, std::string_view path, std::string_view tokenCookie);

// Splits a comma-separated option value into trimmed, non-empty origins.
std::vector<std::string> splitOrigins(std::string_view list);

// The policy the server applies; set once at start-up.
RequestPolicy& requestPolicy();

}  // namespace kivo::web
