/*
 * Turns an errno value into an Error through strerror's text.
 */
#include "app/util/error.hpp"

#include <cstring>

namespace kivo {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("{} {}: {}", op, path, std::strerror(errnum));
}

}  // namespace kivo
