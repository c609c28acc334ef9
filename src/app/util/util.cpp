/*
 * Matches strings exactly over a list, and trims by narrowing the caller's view, whose buffer must
 * therefore outlive the result.
 */
#include "app/util/util.hpp"

#include <algorithm>

namespace kivo::util {

bool StringInSlice(std::string_view a, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [a](const std::string& s) { return s == a; });
}

std::string_view withoutTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace kivo::util
