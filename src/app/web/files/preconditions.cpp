#include "app/web/files/preconditions.hpp"

#include <algorithm>

#include "app/web/files/http_date.hpp"
#include "app/web/http/header_text.hpp"

namespace kivo::web {
namespace {

// Whether a comma-separated list of entity tags holds "*", the only member that can match here.
bool listsAnyTag(std::string_view list) {
  const std::vector<std::string_view> tags = splitList(list);
  return std::ranges::find(tags, "*") != tags.end();
}

// The date in the header, when the header is there, holds a valid date and the file has one.
std::optional<std::int64_t> headerDate(const Request& request, std::string_view name,
                                       std::optional<std::int64_t> lastModified) {
  auto value = headerValue(request, name);
  if (!value || !lastModified) return std::nullopt;
  return parseHttpDate(trimOWS(*value));
}

}  // namespace

Precondition evaluatePreconditions(const Request& request, std::optional<std::int64_t> lastModified) {
  if (auto ifMatch = headerValue(request, "If-Match")) {
    if (!listsAnyTag(*ifMatch)) return Precondition::Failed;
  } else if (auto since = headerDate(request, "If-Unmodified-Since", lastModified)) {
    if (*lastModified > *since) return Precondition::Failed;
  }
  if (auto ifNoneMatch = headerValue(request, "If-None-Match"))
    return listsAnyTag(*ifNoneMatch) ? Precondition::NotModified : Precondition::Proceed;
  if (auto since = headerDate(request, "If-Modified-Since", lastModified))
    if (*lastModified <= *since) return Precondition::NotModified;
  return Precondition::Proceed;
}

bool ifRangeHolds(const Request& request, std::optional<std::int64_t> lastModified) {
  auto value = headerValue(request, "If-Range");
  if (!value) return true;
  std::string_view validator = trimOWS(*value);
  if (validator.starts_with('"') || validator.starts_with("W/")) return false;
  auto date = parseHttpDate(validator);
  return date && lastModified && *date == *lastModified;
}

}  // namespace kivo::web
