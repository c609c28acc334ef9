// The system's one error type: a message, cheap to copy, compared by identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kivo {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;  // no error

  // A new error value; two values made by separate calls never compare equal, even with the
  // same text, so the fixed errors of the system are made once and compared by identity.
  static Error New(std::string message) {
    Error e;
    e.message_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  explicit operator bool() const noexcept { return message_ != nullptr; }

  // The text of the error; empty when there is none.
  const std::string& message() const noexcept {
    static const std::string kNone;
    return message_ ? *message_ : kNone;
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.message_ == b.message_; }

 private:
  std::shared_ptr<const std::string> message_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// An operating-system failure in the usual "op path: reason" shape, e.g.
// "open /x/a.png: No such file or directory".
Error SysError(std::string_view op, std::string_view path, int errnum);

// What an operation that "returns (out, err)" gives back.
template <typename T>
struct [[nodiscard]] Result {
  T out{};
  Error err;
};

}  // namespace kivo

template <>
struct fmt::formatter<kivo::Error> : fmt::formatter<std::string_view> {
  auto format(const kivo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
