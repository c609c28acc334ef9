/*
 * Checks how a list of arguments becomes an options record, a help flag or a failure message, and
 * how the integer values inside it are read. parseOptions gets plain strings without a program
 * name, and its failure is tested before the options are looked at. parseInteger is also tried
 * alone, which separates the number grammar from the range limits that single options add. The
 * usage text is searched for names, help and defaults.
 */
#include <gtest/gtest.h>

#include "app/options.hpp"

using kivo::parseInteger;
using kivo::parseOptions;

// An empty list is a valid command line, so these values also serve as the expected result
// wherever a later case leaves an option out.
TEST(Options, DefaultsWithoutArguments) {
  auto p = parseOptions({});
  ASSERT_FALSE(p.failure);
  EXPECT_EQ(p.options.port, 8080);
  EXPECT_EQ(p.options.host, "127.0.0.1");
  EXPECT_EQ(p.options.binDir, "");
  EXPECT_EQ(p.options.cacheDir, "");
  EXPECT_EQ(p.options.maxConnections, 4096);
  EXPECT_EQ(p.options.keepDays, 30);
  EXPECT_EQ(p.options.readTimeout, 30);
  EXPECT_EQ(p.options.idleTimeout, 60);
  EXPECT_EQ(p.options.pingInterval, 30);
  EXPECT_EQ(p.options.writeTimeout, 30);
}

// One dash or two, and a value after "=" or in the next argument, mean the same. 0x1F90 is 4096 +
// 3840 + 144 = 8080, and the leading zero makes 010 octal, so 8. Where no port is given, 8080 is
// the default.
TEST(Options, DashesAndValueForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string binDir;
  } cases[] = {
      {{"-port", "81"}, 81, ""},
      {{"--port", "82"}, 82, ""},
      {{"-port=83"}, 83, ""},
      {{"--port=0x1F90"}, 8080, ""},
      {{"-port", "010"}, 8, ""},
      {{"-binDir", "/opt/tools", "-port", "1"}, 1, "/opt/tools"},
      {{"-binDir="}, 8080, ""},
      {{"-binDir", "", "-port=5"}, 5, ""},
      {{"-port", "90", "rest", "-port", "91"}, 90, ""},  // stops at the first non-option
      {{"-port", "92", "--", "-port", "93"}, 92, ""},    // "--" ends the options
      {{"-port", "94", "-", "-port", "95"}, 94, ""},     // a lone dash is not an option
      {{"-binDir", "-port"}, 8080, "-port"},             // the next argument is the value
  };
  for (const auto& c : cases) {
    auto p = parseOptions(c.args);
    // The streamed text is evaluated only when the assertion fails, so the failure is dereferenced
    // only when it holds a message.
    ASSERT_FALSE(p.failure) << *p.failure;
    // The first argument labels the case, so every case needs at least one.
    EXPECT_EQ(p.options.port, c.port) << c.args[0];
    EXPECT_EQ(p.options.binDir, c.binDir) << c.args[0];
  }
}

// A value is parsed first and checked against its range afterwards. 10000000000 fits 64 bits and
// is refused as too large, while 9223372036854775808 is one above INT64_MAX and is already a parse
// error. Messages quote the value as it was typed, hexadecimal included, and name the flag with a
// single dash.
TEST(Options, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port", "0b1"}, "invalid value \"0b1\" for flag -port: parse error"},
      {{"-maxConnections", "0"}, "invalid value \"0\" for flag -maxConnections: less than 1"},
      {{"-readTimeout=-1"}, "invalid value \"-1\" for flag -readTimeout: less than 1"},
      {{"-idleTimeout", "1s"}, "invalid value \"1s\" for flag -idleTimeout: parse error"},
      // Values that would overflow a clock or a descriptor count are refused, not wrapped.
      {{"-toolTimeout", "10000000000"},
       "invalid value \"10000000000\" for flag -toolTimeout: more than 31536000"},
      {{"-readTimeout=31536001"}, "invalid value \"31536001\" for flag -readTimeout: more than 31536000"},
      {{"-idleTimeout=0x7fffffffffffffff"},
       "invalid value \"0x7fffffffffffffff\" for flag -idleTimeout: more than 31536000"},
      {{"-writeTimeout=0"}, "invalid value \"0\" for flag -writeTimeout: less than 1"},
      {{"-maxConnections", "1048577"},
       "invalid value \"1048577\" for flag -maxConnections: more than 1048576"},
      {{"-toolMemory", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -toolMemory: parse error"},
      {{"-pingInterval", "0"}, "invalid value \"0\" for flag -pingInterval: less than 1"},
      {{"-keepDays", "-1"}, "invalid value \"-1\" for flag -keepDays: less than 0"},
      {{"-keepDays=366"}, "invalid value \"366\" for flag -keepDays: more than 365"},
  };
  for (const auto& c : cases) {
    auto p = parseOptions(c.args);
    ASSERT_TRUE(p.failure) << c.args[0];
    EXPECT_EQ(*p.failure, c.message);
  }
  // The largest values are taken as given.
  auto largest =
      parseOptions({"-toolTimeout=31536000", "-maxConnections=1048576", "-toolMemory=9223372036854775807"});
  // Limits are inclusive: 31536000 passes here, while 31536001 is refused above.
  ASSERT_FALSE(largest.failure) << *largest.failure;
  EXPECT_EQ(largest.options.toolTimeout, 31536000);
  EXPECT_EQ(largest.options.maxConnections, 1048576);
  EXPECT_EQ(largest.options.toolMemory, INT64_MAX);
  EXPECT_TRUE(parseOptions({"-h"}).help);
  EXPECT_TRUE(parseOptions({"--help"}).help);
}

// A leading 0 selects octal, so 017 is 8 + 7 = 15 and 08 is no number at all. The sign stands
// before the prefix, as in -0x10. INT64_MIN has a magnitude one above INT64_MAX, so it cannot be
// read as a positive number and negated afterwards.
TEST(Options, IntegersAreDecimalHexadecimalOrOctal) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"8080", 8080},
      {"0x1f90", 8080},
      {"0x1F90", 8080},
      {"017", 15},
      {"00", 0},
      {"-12", -12},
      {"+7", 7},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
  // Prefixes outside the grammar (upper-case X, 0o, 0b), a prefix twice, signs and blanks inside.
  for (const char* bad : {"", "0x", "08", "1e3", " 1", "\t1", "12a", "9223372036854775808", "--1", "0X1F90",
                          "0o17", "0O17", "0b101", "0B101", "0x0x10", "0x-1", "0x 1", "1_000"})
    EXPECT_FALSE(parseInteger(bad)) << bad;
}

// Each piece is looked for by itself, so the order and spacing of the text may change without
// breaking this test.
TEST(Options, UsageNamesEveryOptionWithItsHelpAndDefault) {
  std::string text = kivo::usage("kivo");
  for (const char* piece :
       {"Usage of kivo:", "-port int", "server port (default 8080)", "-binDir string",
        "dir for image processing executables", "-cacheDir string", "dir for image backup and thumbnails",
        "-host string", "address to listen on (default \"127.0.0.1\")", "-allowOrigin string",
        "-maxConnections int", "(default 4096)", "-readTimeout int", "(default 30)", "-idleTimeout int",
        "(default 60)", "-writeTimeout int", "-pingInterval int", "-keepDays int"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
}
