// The process-wide leveled logger. One line per entry on standard output:
// colour, level word right-aligned in 6, "[elapsed seconds]", message padded to 25, fields by name.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kivo::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

using Fields = std::map<std::string, std::string>;  // ordered by name, as written

// Threshold and start instant are set during start-up only.
void setThreshold(Level level);
Level threshold();
void markStart();

// The exact text of one entry, newline included.
std::string formatLine(Level level, std::chrono::seconds elapsed, std::string_view message,
                       const Fields& fields);

void write(Level level, std::string_view message, const Fields& fields = {});

template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  if (threshold() <= Level::Debug) write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  if (threshold() <= Level::Info) write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// An entry with named fields: log::with("std", out).with("err", err).error("[cmd] {}: {}", ...).
// A later field with the same name replaces the earlier value.
class Entry {
 public:
  Entry&& with(std::string name, std::string value) && {
    fields_[std::move(name)] = std::move(value);
    return std::move(*this);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) && {
    write(Level::Error, fmt::format(f, std::forward<Args>(args)...), fields_);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) && {
    if (threshold() <= Level::Info) write(Level::Info, fmt::format(f, std::forward<Args>(args)...), fields_);
  }

 private:
  Fields fields_;
};

inline Entry with(std::string name, std::string value) {
  return Entry{}.with(std::move(name), std::move(value));
}

}  // namespace kivo::log
