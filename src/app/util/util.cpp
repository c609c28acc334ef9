#include "app/util/util.hpp"

#include <algorithm>

namespace kivo::util {

bool StringInSlice(std::string_view a, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [a](const std::string& s) { return s == a; });
}

}  // namespace kivo::util
