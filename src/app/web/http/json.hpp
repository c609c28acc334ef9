// The JSON text of every answer and event: compact, object keys in byte order, "<" ">" "&"
// U+2028 U+2029 escaped, invalid UTF-8 replaced by U+FFFD, infinite or NaN numbers as null, no
// trailing newline.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace kivo::web {

std::string toJson(const boost::json::value& value);

// The members of an object in byte order of their keys.
std::vector<const boost::json::key_value_pair*> sortedMembers(const boost::json::object& object);

// Appends s as a JSON string literal (quotes included) by the same rules.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace kivo::web
