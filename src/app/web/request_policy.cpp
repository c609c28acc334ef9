#include "app/web/request_policy.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace kivo::web {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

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

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (equalsNoCase(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127 && host.find_first_not_of("0123456789.") == std::string_view::npos;
  return address.is_loopback();
}

bool RequestPolicy::originAllowed(std::string_view origin) const {
  if (std::find(allowOrigins.begin(), allowOrigins.end(), origin) != allowOrigins.end()) return true;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return false;
  std::string scheme(url->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return true;  // a web page cannot claim another scheme
  // A web origin never has a path. One that seems to have one was misread: this URL parser ends
  // the host "127.0.0.1.example.com" after its leading address and takes the rest for a path.
  if (!url->encoded_path().empty()) return false;
  std::string host(url->encoded_host());
  return isLoopbackHost(host);
}

std::optional<std::string> RequestPolicy::refusal(std::optional<std::string_view> host,
                                                  std::optional<std::string_view> origin) const {
  if (checkHost && host && !isLoopbackHost(hostPart(*host)))
    return "host not allowed: " + std::string(*host);
  if (origin && !originAllowed(*origin)) return "origin not allowed: " + std::string(*origin);
  return std::nullopt;
}

std::vector<std::string> splitOrigins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

RequestPolicy& requestPolicy() {
  static RequestPolicy policy;
  return policy;
}

}  // namespace kivo::web
