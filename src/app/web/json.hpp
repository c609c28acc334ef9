// The JSON text of every answer and event: compact, object keys in byte order, "<" ">" "&"
// U+2028 U+2029 escaped, invalid UTF-8 replaced by U+FFFD, no trailing newline.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace kivo::web {

std::string toJson(const boost::json::value& value);

// Appends s as a JSON string literal (quotes included) by the same rules.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace kivo::web
