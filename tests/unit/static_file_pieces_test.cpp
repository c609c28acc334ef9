// The pure pieces of the static-file answer: HTTP dates, media types, byte ranges.
#include <gtest/gtest.h>

#include <limits>

#include "app/web/files/byte_ranges.hpp"
#include "app/web/files/http_date.hpp"
#include "app/web/files/media_type.hpp"

using namespace kivo::web;
using namespace std::string_literals;

// The three forms are the ones HTTP allows: the fixed-length date, the older form with a full
// weekday and two-digit year, and the C asctime form, whose day is padded with a space. All name
// one second, 784111777, and the two-digit year 94 must come out as 1994.
TEST(HttpDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHttpDate(text), 784111777) << text;
  // Nearly all of these are one step from a valid date: no zone, a trailing space, a day February
  // does not have, hour 24, a one-digit day, or UTC for GMT. The parser must therefore match the
  // text to its end and check the calendar as well as the layout.
  for (const char* text :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
        "1994-11-06T08:49:37Z"})
    EXPECT_EQ(parseHttpDate(text), std::nullopt) << text;
}

TEST(HttpDate, OnlyTheYearsItCanWrite) {
  // The form has room for exactly four year digits, so each limit is tried at its last good second
  // and one second beyond.
  EXPECT_TRUE(httpDateCanHold(-62167219200));  // 0000-01-01 00:00:00
  EXPECT_FALSE(httpDateCanHold(-62167219201));
  EXPECT_TRUE(httpDateCanHold(253402300799));  // 9999-12-31 23:59:59
  EXPECT_FALSE(httpDateCanHold(253402300800));
  EXPECT_FALSE(httpDateCanHold(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(formatHttpDate(-62167219200), "Sat, 01 Jan 0000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(MediaType, ByNameThenByContent) {
  // An empty type means that the name tells nothing. Case is ignored, the last extension wins, and
  // a dot in a folder name does not count, so "/dir.png/backup" has no type.
  std::pair<std::string, std::string> names[] = {
      {"/a/b.png", "image/png"},    {"x.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"},
      {"a.png.webp", "image/webp"}, {"x.gif", "image/gif"},  {"/dir.png/backup", ""},
      {"noextension", ""},          {"x.unknown-kind", ""},
  };
  for (const auto& [name, type] : names) EXPECT_EQ(contentTypeOfName(name), type) << name;

  // The s suffix keeps the zero bytes inside these heads; built from a plain char pointer, the
  // strings would end at the first one. RIFF alone does not make a WebP: the four letters at
  // offset 8 decide, so WAVE is no image.
  std::pair<std::string, std::string> heads[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\x24\x08\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\x08\0\0WAVEfmt "s, "application/octet-stream"},
      {"plain words\r\n\tand more"s, "text/plain; charset=utf-8"},
      {""s, "text/plain; charset=utf-8"},
      {"<html><script>alert(1)</script>"s, "text/plain; charset=utf-8"},  // markup is never a page
      {std::string(600, 'a') + "\x01"s, "text/plain; charset=utf-8"},     // only the first 512 bytes count
  };
  for (const auto& [head, type] : heads) EXPECT_EQ(contentTypeOfBytes(head), type) << head;
}

TEST(ByteRanges, SelectionRules) {
  using Kind = RangeSelection::Kind;
  struct Case {
    std::optional<std::string_view> header;
    Kind kind;
    std::vector<std::pair<int64_t, int64_t>> parts;  // start, length
  } cases[] = {
      {std::nullopt, Kind::Whole, {}},
      {"bytes=0-99", Kind::Parts, {{0, 100}}},
      {"Bytes = 0-99", Kind::Whole, {}},  // not the unit "bytes="
      {"BYTES=0-0", Kind::Parts, {{0, 1}}},
      {"bytes=-10", Kind::Parts, {{990, 10}}},
      {"bytes=-5000", Kind::Parts, {{0, 1000}}},
      {"bytes=990-", Kind::Parts, {{990, 10}}},
      {"bytes= 1-2 ,, 5-6 ", Kind::Parts, {{1, 2}, {5, 2}}},
      {"bytes=5000-6000, 1-2", Kind::Parts, {{1, 2}}},
      {"bytes=99999999999999999999-", Kind::Unsatisfiable, {}},
      {"bytes=0-99999999999999999999", Kind::Parts, {{0, 1000}}},
      {"bytes=-0", Kind::Unsatisfiable, {}},
      {"bytes=", Kind::Unsatisfiable, {}},
      {"bytes=5-1", Kind::Unsatisfiable, {}},
      {"bytes=a-b", Kind::Unsatisfiable, {}},
      {"bytes=1-2,junk", Kind::Unsatisfiable, {}},
      {"bytes=0-499,500-999", Kind::Parts, {{0, 500}, {500, 500}}},
      {"bytes=0-499,499-999", Kind::Whole, {}},  // 1001 bytes asked of 1000
      {"bytes=0-,0-,0-,0-", Kind::Whole, {}},
  };
  for (const Case& c : cases) {
    // Every header is applied to 1000 bytes. "bytes=-10" starts at 1000 - 10 = 990, an end past
    // the file is cut to its last byte, and a range that starts past the end is dropped as long as
    // another one remains.
    RangeSelection s = selectRanges(c.header, 1000);
    EXPECT_EQ(s.kind, c.kind) << c.header.value_or("(none)");
    std::vector<std::pair<int64_t, int64_t>> parts;
    for (const ByteRange& r : s.parts) parts.emplace_back(r.start, r.length);
    EXPECT_EQ(parts, c.parts) << c.header.value_or("(none)");
  }
  EXPECT_EQ(selectRanges("bytes=-1", 0).kind, Kind::Unsatisfiable);  // an empty file has no bytes to give
  // Whole-file ranges of the largest file a size can hold: their lengths add up past 64 bits.
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(selectRanges("bytes=0-,0-", kLargest).kind, Kind::Whole);
  // The limit is inclusive: the first range holds kLargest - 1 bytes and the second holds 1, which
  // adds up to exactly the file's size, so the parts stand.
  EXPECT_EQ(selectRanges("bytes=1-,-1", kLargest).kind, Kind::Parts);
  // The end is inclusive: 990 + 10 - 1 = 999. The outer parentheses keep the macro from splitting
  // its arguments at the comma inside the braces.
  EXPECT_EQ((ByteRange{990, 10}.contentRange(1000)), "bytes 990-999/1000");
}
