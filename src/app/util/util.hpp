// Small helpers shared by every layer: the fatal-on-error check and list membership.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/util/error.hpp"

namespace kivo::util {

// The fatal failure raised by PanicIf. Uncaught, it ends the process with status 2; inside an
// HTTP handler the panic guard turns it into a 500 answer.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <typename T>
std::string panicText(const T& value) {
  if constexpr (std::is_same_v<T, Error>) return value.message();
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return std::string(std::string_view(value));
  else if constexpr (fmt::is_formattable<T>::value) return fmt::format("{}", value);
  else return "panic";
}

template <typename T>
void panicIfOne(const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    if (value) throw Panic(value.message());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if (!std::string_view(value).empty()) throw Panic(std::string(std::string_view(value)));
  }
  // any other kind of value: nothing to raise
}

}  // namespace detail

// One value: raises when it is an error or a non-empty string. Two values: raises the second when
// the first (a bool) is true. Any other count raises "invalid PanicIf variable numbers(1,2): N".
template <typename... Ts>
void PanicIf(const Ts&... values) {
  if constexpr (sizeof...(Ts) == 1) {
    (detail::panicIfOne(values), ...);
  } else if constexpr (sizeof...(Ts) == 2) {
    auto check = [](const auto& condition, const auto& payload) {
      static_assert(std::is_same_v<std::decay_t<decltype(condition)>, bool>,
                    "PanicIf with two values takes a bool first");
      if (condition) throw Panic(detail::panicText(payload));
    };
    check(values...);
  } else {
    throw Panic(fmt::format("invalid PanicIf variable numbers(1,2): {}", sizeof...(Ts)));
  }
}

// True when some element equals a exactly.
bool StringInSlice(std::string_view a, const std::vector<std::string>& list);

// text without the line ends and spaces a library or a program leaves after its message.
std::string_view withoutTrailingSpace(std::string_view text);

}  // namespace kivo::util
