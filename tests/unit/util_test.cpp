/*
 * Pins down small helpers by tables of inputs and results: cleaning, joining and splitting paths
 * as text, turning a bad condition into a thrown Panic, searching a list, and comparing errors.
 */
#include <functional>

#include <gtest/gtest.h>

#include "app/util/path.hpp"
#include "app/util/util.hpp"

using namespace kivo;
using namespace kivo::util;

// A ".." cancels the name before it; with none left it stays in a relative path and vanishes at
// the root. So "a/../.." becomes ".." but "/../a" becomes "/a".
TEST(Paths, LexicalCleaning) {
  std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"/p/", "/p"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"./", "."},
      {"//p//a.png", "/p/a.png"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
  EXPECT_EQ(joinPath("/cache", "backup"), "/cache/backup");
  EXPECT_EQ(joinPath("out/", "b.png"), "out/b.png");
  EXPECT_EQ(joinPath("", "tool"), "tool");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(dirName("/p/a.png"), "/p");
  EXPECT_EQ(dirName("a.png"), ".");
  EXPECT_EQ(dirName("/a.png"), "/");
  EXPECT_EQ(baseName("/p/a.png"), "a.png");
  EXPECT_EQ(baseName("a.png"), "a.png");
}

// A lone argument panics if it is a set Error or a non-empty string; a lone 42 does nothing. With
// two, the first is the condition and the second the message. Any other count panics by itself.
TEST(PanicIf, TableOfBehaviours) {
  EXPECT_NO_THROW(PanicIf(std::string()));
  EXPECT_NO_THROW(PanicIf(Error()));
  EXPECT_NO_THROW(PanicIf(42));
  EXPECT_NO_THROW(PanicIf(false, std::string("anything")));
  struct Case {
    std::function<void()> call;
    const char* message;
  } panics[] = {
      {[] { PanicIf(Error::New("boom")); }, "boom"},
      {[] { PanicIf(std::string("text")); }, "text"},
      {[] { PanicIf(true, Error::New("second")); }, "second"},
      {[] { PanicIf(1, 2, 3); }, "invalid PanicIf variable numbers(1,2): 3"},
  };
  for (const Case& c : panics) {
    try {
      c.call();
      ADD_FAILURE() << "no panic; expected " << c.message;
    } catch (const Panic& p) { EXPECT_STREQ(p.what(), c.message); }
  }
  EXPECT_THROW(PanicIf(), Panic);
}

TEST(StringInSlice, ExactCaseSensitiveMembership) {
  std::vector<std::string> list{"sRGB", "gAMA", "iCCP"};
  EXPECT_TRUE(StringInSlice("gAMA", list));
  EXPECT_FALSE(StringInSlice("gama", list));
  EXPECT_FALSE(StringInSlice("gAM", list));
  EXPECT_FALSE(StringInSlice("x", {}));
}

// A copy equals its source, but two errors made from the same text differ, so a known error must
// be compared with the shared object and not rebuilt from its message. A default Error means no
// error.
TEST(Errors, ComparedByIdentityNotText) {
  Error a = Error::New("same"), b = Error::New("same");
  Error copy = a;
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
}
