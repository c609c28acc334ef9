#include "app/web/http/request_policy.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "app/web/http/header_text.hpp"

namespace kivo::web {
namespace {

// The host of a Host header value without its port; IPv6 literals keep their brackets.
std::string_view hostPart(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// localhost, any 127.x.x.x or [::1] / ::1.
bool isLoopbackHost(std::string_view host) {
  if (boost::beast::iequals(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v4())
    return address.to_v4().to_bytes()[0] == 127 &&
           host.find_first_not_of("0123456789.") == std::string_view::npos;
  return address.is_loopback();
}

// "/app" and the like: a path without a host, which no web page sends as its origin.
bool isAbsolutePath(std::string_view origin) {
  auto ref = boost::urls::parse_relative_ref(origin);
  return ref && !ref->has_authority() && ref->is_path_absolute() && !ref->has_query() && !ref->has_fragment();
}

}  // namespace

bool RequestPolicy::originAllowed(std::string_view origin) const {
  if (std::find(allowOrigins.begin(), allowOrigins.end(), origin) != allowOrigins.end()) return true;
  if (isAbsolutePath(origin)) return true;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return false;
  const auto scheme = url->scheme_id();  // known schemes are told apart whatever their letter case
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return true;  // a web page cannot claim another scheme
  // A web origin never has a path. One that seems to have one was misread: this URL parser ends
  // the host "127.0.0.1.example.com" after its leading address and takes the rest for a path.
  if (!url->encoded_path().empty()) return false;
  return isLoopbackHost(url->encoded_host());
}

std::optional<std::string> RequestPolicy::refusal(std::optional<std::string_view> host,
                                                  std::optional<std::string_view> origin) const {
  if (checkHost && host && !isLoopbackHost(hostPart(*host))) return "host not allowed: " + std::string(*host);
  if (origin && !originAllowed(*origin)) return "origin not allowed: " + std::string(*origin);
  return std::nullopt;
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
