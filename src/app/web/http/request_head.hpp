// Checks on a request's head before its body is read and before any handler sees it: the head
// must name one host, one origin and a body framing that this server decodes.
#pragma once

#include <optional>
#include <string_view>

#include "app/web/http/context.hpp"

namespace kivo::web {

// An answer given on the connection itself, which then closes.
struct Refusal {
  std::string_view statusLine;  // "400 Bad Request"
  std::string_view body;
};

inline constexpr Refusal kBadRequest{"400 Bad Request", "400 Bad Request"};
inline constexpr Refusal kNotImplemented{"501 Not Implemented", "501 Not Implemented"};

// 400 for a second Host or Origin header, 501 for a Transfer-Encoding other than "chunked"
// alone; nothing when the head may pass.
std::optional<Refusal> headRefusal(const http::request_header<>& head);

}  // namespace kivo::web
