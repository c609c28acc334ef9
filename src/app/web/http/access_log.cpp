/*
 * Builds the access log text of a request and writes it to standard output. writeAccessLine asks
 * colourTerminal whether to use colours, has formatAccessLine assemble the whole text from the
 * record, with a further line for each error, and passes it on in one call. Only the colour
 * decision is kept between calls.
 */
#include "app/web/http/access_log.hpp"

#include "app/util/file_io.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kivo::web {
namespace {

// Decimal fraction of v/unit with trailing zeros dropped ("1.5", "2").
std::string fraction(int64_t v, int64_t unit) {
  std::string s = std::to_string(v / unit);
  int64_t rest = v % unit;
  if (rest == 0) return s;
  // Adding unit keeps the leading zeros, and substr(1) drops its 1 again: v 2005 with unit 1000
  // leaves rest 5, then "1005", then "005", giving "2.005". This needs a power of ten as unit and
  // a v that is not negative.
  std::string digits = std::to_string(unit + rest).substr(1);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return s + "." + digits;
}

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

bool colourTerminal() {
  // Decided on the first call and kept for the life of the process. On a terminal, an unset TERM
  // still gets colour; only "dumb" turns it off.
  static const bool colour = [] {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0);
  }();
  return colour;
}

// The decoded path may hold any byte, a line break included: control characters are written
// percent-escaped again, so that a request stays one line and sends no sequence to a terminal.
std::string printablePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // keeps UTF-8 text unescaped.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) out += fmt::format("%{:02X}", byte);
    else out += c;
  }
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) return fmt::format("-{}", formatDuration(-d));
  if (ns == 0) return "0s";
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000'000) return fraction(ns, 1000) + "µs";
  if (ns < 1000'000'000) return fraction(ns, 1000'000) + "ms";
  int64_t hours = ns / 3600'000'000'000;
  int64_t minutes = ns / 60'000'000'000 % 60;
  // The remainder below a minute keeps its fraction: 90.5 s has 0 hours, 1 minute and "30.5s",
  // hence "1m30.5s". Once there are hours, zero minutes are written too, as in "1h0m0s".
  std::string seconds = fraction(ns % 60'000'000'000, 1000'000'000) + "s";
  if (hours) return fmt::format("{}h{}m{}", hours, minutes, seconds);
  if (minutes) return fmt::format("{}m{}", minutes, seconds);
  return seconds;
}

std::string formatLocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatAccessLine(const AccessRecord& r, bool colour) {
  // Without colour the three sequences are empty, so one format string serves both cases.
  std::string_view reset = colour ? "\x1b[0m" : "";
  std::string_view sc = colour ? statusColour(r.status) : "";
  std::string_view mc = colour ? methodColour(r.method) : "";
  std::string line = fmt::format("[HTTP] {} |{} {:>3} {}| {:>13} | {:>15} |{} {:<7}{} {}\n",
                                 formatLocalTime(r.end), sc, r.status, reset, formatDuration(r.took),
                                 r.client, mc, r.method, reset, printablePath(r.path));
  for (size_t i = 0; i < r.errors.size(); ++i) line += fmt::format("Error #{:02}: {}\n", i + 1, r.errors[i]);
  return line;
}

void writeAccessLine(const AccessRecord& r) {
  std::string line = formatAccessLine(r, colourTerminal());
  // One write per request keeps lines of concurrent requests whole.
  // A log line that cannot be written has nowhere to be reported.
  (void)util::writeAll(STDOUT_FILENO, line, "stdout");
}

}  // namespace kivo::web
