// Small helpers for reading request header values.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/web/http/context.hpp"

namespace kivo::web {

// The value without the optional white space (spaces and tabs) around it.
inline std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first value of the header (by name or by field), or nothing when it is absent.
template <typename Key>
std::optional<std::string_view> headerValue(const Request& request, const Key& key) {
  auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value());
}

// The elements of a comma-separated list, white space around each trimmed; empty ones are kept.
inline std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = list.find(',');
    out.push_back(trimOWS(list.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace kivo::web
