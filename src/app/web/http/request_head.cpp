#include "app/web/http/request_head.hpp"

#include <vector>

#include <boost/beast/core/string.hpp>

#include "app/web/http/header_text.hpp"

namespace kivo::web {

std::optional<Refusal> headRefusal(const http::request_header<>& head) {
  // The request policy reads the first value; a second one would be seen by whatever reads the
  // headers differently (a proxy, a browser), so neither can be trusted.
  for (http::field once : {http::field::host, http::field::origin})
    if (head.count(once) > 1) return kBadRequest;
  // Only chunked framing is decoded; with any other coding the handler would get the body still
  // encoded, or framed in a way the parser did not check.
  if (head.count(http::field::transfer_encoding) == 0) return std::nullopt;
  std::vector<std::string_view> codings;
  for (const auto& field : head)
    if (field.name() == http::field::transfer_encoding)
      for (std::string_view coding : splitList(field.value())) codings.push_back(coding);
  if (codings.size() == 1 && boost::beast::iequals(codings.front(), "chunked")) return std::nullopt;
  return kNotImplemented;
}

}  // namespace kivo::web
