#include "app/web/http/request_policy.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "app/web/http/access_token.hpp"
#include "app/web/http/header_text.hpp"

namespace kivo::web {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A DNS name or an IPv4 address: letters, digits, '-', '.' and '_' (some local names have one).
bool plainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool plainPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), isDigit) &&
         std::stoul(std::string(port)) <= 65535;
}

// The host of a well-formed Host value without its port; IPv6 literals keep their brackets.
std::string_view hostPart(std::string_view host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// localhost, any 127.x.x.x or [::1].
bool isLoopbackHost(std::string_view host) {
  if (boost::beast::iequals(host, "localhost")) return true;
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v4())
    return !bracketed && address.to_v4().to_bytes()[0] == 127 &&
           host.find_first_not_of("0123456789.") == std::string_view::npos;
  return bracketed && address.is_loopback();
}

bool isWebScheme(boost::urls::scheme scheme) {
  return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

// Sec-Fetch-Site: what the browser says about who asked. A page of this server's origin, or the
// user (address bar, bookmark), may; another origin only through CORS, with an Origin the policy
// has let through. Opening the page itself from a link elsewhere is a navigation, and harmless.
std::optional<std::string> fetchRefusal(const RequestFacts& r) {
  if (!r.fetchSite) return std::nullopt;
  if (*r.fetchSite == "same-origin" || *r.fetchSite == "none") return std::nullopt;
  if (r.origin) return std::nullopt;  // checked as an origin
  const bool navigation = r.fetchMode == "navigate" && (!r.fetchDest || *r.fetchDest == "document");
  if (navigation && r.pageNavigation) return std::nullopt;
  return "cross-site request refused: Sec-Fetch-Site " + std::string(*r.fetchSite);
}

}  // namespace

bool wellFormedHost(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v6(host.substr(1, close - 1), ec);
    if (ec || address.scope_id() != 0) return false;
    name = {};
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return plainPort(port);
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!plainPort(port)) return false;
  }
  return plainName(name);
}

bool RequestPolicy::originAllowed(std::string_view origin, std::optional<std::string_view> host) const {
  if (std::find(allowOrigins.begin(), allowOrigins.end(), origin) != allowOrigins.end()) return true;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || !isWebScheme(url->scheme_id())) return false;
  // A web origin is a scheme, a host and a port, nothing more. One that seems to have a path was
  // misread: this URL parser ends the host "127.0.0.1.example.com" after its leading address and
  // takes the rest for a path.
  if (!url->encoded_path().empty() || url->has_userinfo() || url->has_query() || url->has_fragment())
    return false;
  std::string_view authority = url->encoded_authority();
  if (!wellFormedHost(authority)) return false;
  if (isLoopbackHost(hostPart(authority))) return true;
  // The page of this very server, reached under the name in Host: a name rebound to loopback is
  // kept out by the Host check, and a listener other machines reach asks for the token as well.
  return host && boost::beast::iequals(authority, *host);
}

std::optional<PolicyRefusal> RequestPolicy::refusal(const RequestFacts& r) const {
  if (r.host && !wellFormedHost(*r.host))
    return PolicyRefusal{403, "host not allowed: " + std::string(*r.host)};
  if (checkHost && r.host && !isLoopbackHost(hostPart(*r.host)))
    return PolicyRefusal{403, "host not allowed: " + std::string(*r.host)};
  if (r.origin && !originAllowed(*r.origin, r.host))
    return PolicyRefusal{403, "origin not allowed: " + std::string(*r.origin)};
  if (auto reason = fetchRefusal(r)) return PolicyRefusal{403, std::move(*reason)};
  if (!token.empty() && !r.preflight && !(r.token && sameToken(*r.token, token)))
    return PolicyRefusal{401, r.token ? "wrong token" : "no token"};
  return std::nullopt;
}

RequestFacts factsOf(const Request& request, std::string_view path, std::string_view tokenCookie) {
  RequestFacts facts{
      headerValue(request, http::field::host), headerValue(request, http::field::origin),
      headerValue(request, "Sec-Fetch-Site"),  headerValue(request, "Sec-Fetch-Mode"),
      headerValue(request, "Sec-Fetch-Dest"),  request.method() == http::verb::get && path == "/"};
  facts.preflight = request.method() == http::verb::options && facts.origin &&
                    request.find(http::field::access_control_request_method) != request.end();
  if (auto shown = shownToken(request, tokenCookie)) {
    facts.token = std::move(shown->value);
    facts.tokenInAddress = shown->from == ShownToken::From::Query;
  }
  return facts;
}

std::vector<std::string> splitOrigins(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view item : splitList(list))
    if (item = trim(item); !item.empty()) out.emplace_back(item);
  return out;
}

RequestPolicy& requestPolicy() {
  static RequestPolicy policy;
  return policy;
}

}  // namespace kivo::web
