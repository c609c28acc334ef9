// The secret that a client must show when the server listens where other machines can reach it:
// made at start (or given), kept in a file only its user can read, and shown by clients in an
// Authorization header, in a cookie (the page) or once in the address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/util/error.hpp"
#include "app/web/http/context.hpp"

namespace kivo::web {

// 32 random bytes in hexadecimal.
std::string newToken();

// Whether a shown token is the token, in a time that does not depend on where they differ.
bool sameToken(std::string_view shown, std::string_view token);

struct ShownToken {
  enum class From { Header, Cookie, Query };
  std::string value;
  From from;
};

// The token a request shows: "Authorization: Bearer …", else the cookie named cookieName, else
// the query parameter "token".
std::optional<ShownToken> shownToken(const Request& request, std::string_view cookieName);

// "kivo-token-<port>": cookies are kept per host, not per port, so each server names its own.
std::string tokenCookieName(int port);

// The Set-Cookie value that hands the token to the page: never readable by scripts, never sent
// by another site's requests.
std::string tokenCookie(std::string_view name, std::string_view token);

// Writes the token into path, readable and writable by the server's user alone.
Error writeTokenFile(const std::string& path, std::string_view token);

}  // namespace kivo::web
