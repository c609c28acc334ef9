/*
 * Pins the exact bytes of a log line: the coloured level, the elapsed seconds in brackets, the
 * padded message, then the fields in the level's colour. Most tests hand level, time, message and
 * fields straight to formatLine, while the last one logs through a chain of with calls and reads
 * the line back from a LogCapture.
 */
#include <gtest/gtest.h>

#include "app/util/log.hpp"
#include "support/log_capture.hpp"

using namespace kivo::log;
using std::chrono::seconds;

// The message has 18 characters and gets 7 spaces, which fills it to 25.
TEST(LogLine, InfoEntryInTheFirstSecond) {
  EXPECT_EQ(formatLine(Level::Info, seconds(0), "Server Starting...", {}),
            "\x1b[34m  INFO\x1b[0m[0000] Server Starting...       \n");
}

// Seconds are zero-filled to four digits, so 7 gives 0007, but 10000 is not cut.
TEST(LogLine, LevelsColoursAndElapsedSeconds) {
  struct Case {
    Level level;
    seconds elapsed;
    const char* prefix;
  } cases[] = {
      {Level::Debug, seconds(59), "\x1b[37m DEBUG\x1b[0m[0059] "},
      {Level::Warn, seconds(7), "\x1b[33m  WARN\x1b[0m[0007] "},
      {Level::Error, seconds(10000), "\x1b[31m ERROR\x1b[0m[10000] "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatLine(c.level, c.elapsed, "m", {}).rfind(c.prefix, 0), 0u) << c.prefix;
}

// Exactly 25 characters need no padding, and 30 are written whole.
TEST(LogLine, FieldsFollowThePaddedMessageInNameOrder) {
  std::string exact25(25, 'x');
  EXPECT_EQ(formatLine(Level::Error, seconds(1), exact25, {{"std", "out"}, {"err", "e"}}),
            "\x1b[31m ERROR\x1b[0m[0001] " + exact25 + " \x1b[31merr\x1b[0m=e \x1b[31mstd\x1b[0m=out\n");
  std::string longer(30, 'y');
  EXPECT_EQ(formatLine(Level::Info, seconds(1), longer, {}), "\x1b[34m  INFO\x1b[0m[0001] " + longer + "\n");
}

// The line break counts as one character: 3 plus 22 spaces make 25.
TEST(LogLine, MessagesAreWrittenUnescaped) {
  EXPECT_EQ(formatLine(Level::Info, seconds(0), "a\nb", {{"k", "x\ny"}}),
            "\x1b[34m  INFO\x1b[0m[0000] a\nb" + std::string(22, ' ') + " \x1b[34mk\x1b[0m=x\ny\n");
}

TEST(LogLine, LaterFieldWithTheSameNameReplacesTheEarlier) {
  kivo::testing::LogCapture capture;
  with("std", "first").with("err", "e").with("std", "second").error("[cmd] {}", "tool");
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[cmd] tool"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" err=e std=second"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("first"), std::string::npos) << lines[0];
}
