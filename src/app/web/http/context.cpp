/*
 * Fills in the response that a handler leaves in its Context; these methods replace status, body
 * and Content-Type but leave the other headers, so headers set earlier survive.
 */
#include "app/web/http/context.hpp"

#include "app/web/http/json.hpp"

namespace kivo::web {

void Context::json(const boost::json::value& value) { text(http::status::ok, kJsonType, toJson(value)); }

void Context::empty(http::status status) {
  response.result(status);
  response.erase(http::field::content_type);
  response.body().clear();
}

void Context::text(http::status status, std::string_view contentType, std::string body) {
  response.result(status);
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
}

}  // namespace kivo::web
