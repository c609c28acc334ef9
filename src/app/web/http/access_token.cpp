/*
 * Makes the server's token, finds the one a request shows, compares the two, and hands the token
 * out as a cookie or a file. shownToken only reports what it found and where; it judges nothing,
 * so the value still has to go through sameToken before it means anything. The lookup helpers
 * return copies, so a result does not depend on the request staying alive.
 */
#include "app/web/http/access_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "app/util/file_io.hpp"
#include "app/util/unique_fd.hpp"
#include "app/web/http/header_text.hpp"

namespace kivo::web {
namespace {

// "Bearer" with nothing after it counts as no token: the trimmed value must be longer than the
// scheme, so the result is never empty.
std::optional<std::string> bearer(const Request& request) {
  auto value = headerValue(request, http::field::authorization);
  if (!value) return std::nullopt;
  std::string_view v = trimOWS(*value);
  constexpr std::string_view kScheme = "Bearer ";
  if (v.size() <= kScheme.size() || !boost::beast::iequals(v.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  return std::string(trimOWS(v.substr(kScheme.size())));
}

// "a=1; b=2" in any of the Cookie headers.
std::optional<std::string> cookie(const Request& request, std::string_view name) {
  for (auto range = request.equal_range(http::field::cookie); range.first != range.second; ++range.first) {
    std::string_view list = range.first->value();
    while (!list.empty()) {
      size_t end = list.find(';');
      std::string_view pair = trimOWS(list.substr(0, end));
      list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
      size_t eq = pair.find('=');
      // Names match exactly and the first match wins. Only the first "=" splits the pair: "a=b=c"
      // gives a the value "b=c".
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> queryToken(const Request& request) {
  auto url = boost::urls::parse_origin_form(request.target());
  if (!url) return std::nullopt;
  auto params = url->params();
  auto it = params.find("token");
  // "?token" shows no token; "?token=" shows an empty one, which sameToken refuses.
  if (it == params.end() || !(*it).has_value) return std::nullopt;
  return std::string((*it).value);
}

}  // namespace

std::string newToken() {
  std::array<unsigned char, 32> bytes;
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw std::runtime_error("no random bytes for a token");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// An empty token matches nothing, not even an empty shown value. The sizes are compared first
// because CRYPTO_memcmp reads token.size() bytes from both sides.
bool sameToken(std::string_view shown, std::string_view token) {
  // The length of the token is no secret (every made one has 64 characters); its content is.
  return shown.size() == token.size() && !token.empty() &&
         CRYPTO_memcmp(shown.data(), token.data(), token.size()) == 0;
}

std::optional<ShownToken> shownToken(const Request& request, std::string_view cookieName) {
  // The first place that shows a token decides: a wrong one in the header is not made up for by a
  // right one in the cookie.
  if (auto value = bearer(request)) return ShownToken{std::move(*value), ShownToken::From::Header};
  if (auto value = cookie(request, cookieName))
    return ShownToken{std::move(*value), ShownToken::From::Cookie};
  if (auto value = queryToken(request)) return ShownToken{std::move(*value), ShownToken::From::Query};
  return std::nullopt;
}

std::string tokenCookieName(int port) { return fmt::format("kivo-token-{}", port); }

std::string tokenCookie(std::string_view name, std::string_view token) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", name, token);
}

Error writeTokenFile(const std::string& path, std::string_view token) {
  // Never through a link someone put in its place, and never readable by others, even for a moment.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Errorf("open {}: {}", path, std::strerror(errno));
  // The mode given to open counts only when the file is created; one that already existed keeps
  // its old mode, so it is narrowed here before the token goes in.
  if (::fchmod(fd.get(), 0600) != 0) return Errorf("chmod {}: {}", path, std::strerror(errno));
  if (Error err = util::writeAll(fd.get(), fmt::format("{}\n", token), path)) return err;
  // A failed write may be reported only at close, so its result counts too.
  if (fd.close() != 0) return Errorf("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace kivo::web
