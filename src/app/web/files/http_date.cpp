/*
 * Converts between seconds since 1970 UTC and HTTP date text. Parsing tries three forms in turn;
 * each runs a Scanner from left to right over the text, collects the numbers in a Fields and lets
 * toUnix check their ranges and compute the seconds. Formatting splits the seconds into a calendar
 * day and a time of day and draws on the same name tables. Nothing is kept between calls, but
 * two-digit years are read relative to the current clock.
 */
#include "app/web/files/http_date.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace kivo::web {
namespace {

using namespace std::chrono;

// Sunday comes first because formatHttpDate indexes this table with the weekday's C encoding,
// where Sunday is 0.
constexpr std::array<std::string_view, 7> kShortDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A strict left-to-right reader; any mismatch makes the whole parse fail.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  // Consumes s only on a match, so after a mismatch nameIndex and asctime can try something else
  // from the same position. Text shorter than s simply compares unequal.
  bool literal(std::string_view s) {
    if (rest_.substr(0, s.size()) != s) return false;
    rest_.remove_prefix(s.size());
    return true;
  }
  template <size_t N>
  std::optional<int> nameIndex(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i)
      if (literal(names[i])) return static_cast<int>(i);
    return std::nullopt;
  }
  // Exactly count decimal digits.
  std::optional<int> digits(size_t count) {
    // Must come before the loop, which indexes rest_ without bounds checks.
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<std::int64_t> toUnix(const Fields& f) {
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // date.ok() refuses days the month lacks, such as 31 Feb. The time needs no lower bounds, as
  // digits never gives a negative number.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  auto at = sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
  return at.time_since_epoch().count();
}

bool clock(Scanner& s, Fields& f) {
  auto h = s.digits(2);
  if (!h || !s.literal(":")) return false;
  auto m = s.digits(2);
  if (!m || !s.literal(":")) return false;
  auto sec = s.digits(2);
  if (!sec) return false;
  f.hour = *h, f.minute = *m, f.second = *sec;
  return true;
}

bool month(Scanner& s, Fields& f) {
  auto m = s.nameIndex(kMonths);
  if (m) f.month = *m + 1;
  return m.has_value();
}

// A two-digit year that would lie more than 50 years ahead is taken from the past century.
int fullYear(int twoDigits) {
  int now = static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year());
  // With now at 2025, 94 first gives 2094, which is past 2075 and so becomes 1994; 30 gives 2030
  // and stays.
  int candidate = now - now % 100 + twoDigits;
  if (candidate > now + 50) candidate -= 100;
  return candidate;
}

// The two forms that give the day before the month: "Sun, 06 Nov 1994 08:49:37 GMT" (a short day
// name, spaces, four-digit year) and "Sunday, 06-Nov-94 08:49:37 GMT" (a long one, dashes, two).
std::optional<std::int64_t> dayFirst(std::string_view text, const auto& dayNames, std::string_view separator,
                                     int yearDigits) {
  Scanner s(text);
  Fields f;
  // With the short names, "Sunday, ..." matches "Sun" and then fails at ", ", which leaves that
  // text to rfc850.
  if (!s.nameIndex(dayNames) || !s.literal(", ")) return std::nullopt;
  auto d = s.digits(2);
  if (!d || !s.literal(separator) || !month(s, f) || !s.literal(separator)) return std::nullopt;
  auto y = s.digits(yearDigits);
  if (!y || !s.literal(" ") || !clock(s, f) || !s.literal(" GMT") || !s.done()) return std::nullopt;
  f.day = *d, f.year = yearDigits == 2 ? fullYear(*y) : *y;
  return toUnix(f);
}

std::optional<std::int64_t> imfFixdate(std::string_view text) { return dayFirst(text, kShortDays, " ", 4); }
std::optional<std::int64_t> rfc850(std::string_view text) { return dayFirst(text, kLongDays, "-", 2); }

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> asctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!s.nameIndex(kShortDays) || !s.literal(" ") || !month(s, f) || !s.literal(" ")) return std::nullopt;
  // The day fills two columns: after the separator, a second space means that one digit follows
  // ("Nov  6"), otherwise two do ("Nov 16").
  auto d = s.literal(" ") ? s.digits(1) : s.digits(2);
  if (!d || !s.literal(" ") || !clock(s, f) || !s.literal(" ")) return std::nullopt;
  auto y = s.digits(4);
  if (!y || !s.done()) return std::nullopt;
  f.day = *d, f.year = *y;
  return toUnix(f);
}

}  // namespace

bool httpDateCanHold(std::int64_t unixSeconds) {
  constexpr std::int64_t kFirst = sys_seconds{sys_days{year{0} / January / 1}}.time_since_epoch().count();
  // The last second before the year 10000, which would need a fifth digit; both bounds are
  // inclusive.
  constexpr std::int64_t kLast =
      sys_seconds{sys_days{year{10000} / January / 1}}.time_since_epoch().count() - 1;
  return unixSeconds >= kFirst && unixSeconds <= kLast;
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  sys_seconds at{seconds{unixSeconds}};
  // floor rounds towards the past even before 1970, so at - date is never negative: -1 becomes
  // 23:59:59 on 31 Dec 1969.
  sys_days date = floor<days>(at);
  year_month_day ymd{date};
  hh_mm_ss clockTime{at - date};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[weekday{date}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), clockTime.hours().count(), clockTime.minutes().count(),
                     clockTime.seconds().count());
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  for (auto parse : {imfFixdate, rfc850, asctime})
    if (auto t = parse(text)) return t;
  return std::nullopt;
}

}  // namespace kivo::web
