// Small helpers for reading request header values.
#pragma once

#include <optional>
#include <string_view>

#include "app/web/context.hpp"

namespace kivo::web {

// The value without the optional white space (spaces and tabs) around it.
inline std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first value of the named header, or nothing when it is absent.
inline std::optional<std::string_view> headerValue(const Request& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value());
}

}  // namespace kivo::web
