/*
 * Turns a level, a message and named fields into one coloured line on standard output. write()
 * drops entries below the threshold, works out the seconds since the start instant and has
 * formatLine() build the whole text. The lock is held for the output alone, and the threshold and
 * start instant are atomics that are read without it.
 */
#include "app/util/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include "app/util/file_io.hpp"

namespace kivo::log {
namespace {

struct LevelStyle {
  std::string_view word;
  int colour;
};
// Indexed by the numeric value of Level, so the order must follow the enum: Warn is 2 and picks
// {"WARN", 33}.
constexpr std::array<LevelStyle, 4> kStyles{{{"DEBUG", 37}, {"INFO", 34}, {"WARN", 33}, {"ERROR", 31}}};

std::atomic<Level> gThreshold{Level::Info};
std::atomic<std::chrono::steady_clock::rep> gStart{
    std::chrono::steady_clock::now().time_since_epoch().count()};
std::mutex gWriteLock;  // one entry at a time on standard output

}  // namespace

void setThreshold(Level level) { gThreshold.store(level); }
Level threshold() { return gThreshold.load(std::memory_order_relaxed); }
void markStart() { gStart.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

std::string formatLine(Level level, std::chrono::seconds elapsed, std::string_view message,
                       const Fields& fields) {
  const LevelStyle& style = kStyles[static_cast<int>(level)];
  // The widths are minimums and nothing is cut: 7 seconds print as [0007], while a message longer
  // than 25 characters just pushes the fields to the right.
  std::string line =
      fmt::format("\x1b[{}m{:>6}\x1b[0m[{:04}] {:<25}", style.colour, style.word, elapsed.count(), message);
  for (const auto& [name, value] : fields)
    fmt::format_to(std::back_inserter(line), " \x1b[{}m{}\x1b[0m={}", style.colour, name, value);
  line += '\n';
  return line;
}

void write(Level level, std::string_view message, const Fields& fields) {
  if (level < threshold()) return;
  auto since = std::chrono::steady_clock::now() -
               std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(gStart.load()));
  std::string line =
      formatLine(level, std::chrono::duration_cast<std::chrono::seconds>(since), message, fields);
  std::lock_guard lock(gWriteLock);
  (void)util::writeAll(STDOUT_FILENO, line, "stdout");  // the logger never reports a failure to write
}

}  // namespace kivo::log
