/*
 * Checks both directions of the JSON exchange: toJson turns values into answer text, and bindJson
 * fills a request structure from a body. bindJson returns an Error that tests false on success, so
 * EXPECT_FALSE means the body was accepted. The output is compared byte for byte, including member
 * order and escapes. Reading is more lenient about names, extra members and trailing text, but
 * strict about types.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "app/web/binding.hpp"
#include "app/web/http/json.hpp"

using namespace kivo;
using namespace kivo::web;
namespace json = boost::json;

TEST(JsonAnswer, CompactSortedAndEscaped) {
  json::object summary{{"path", "/p/a&b<c>.png"}, {"originalSize", 12}, {"id", "1"}, {"compressedSize", 3}};
  EXPECT_EQ(
      toJson(json::object{{"files", json::array{summary}}}),
      R"({"files":[{"compressedSize":3,"id":"1","originalSize":12,"path":"/p/a\u0026b\u003cc\u003e.png"}]})");
  EXPECT_EQ(toJson(json::object{{"files", json::array{}}}), R"({"files":[]})");
}

TEST(JsonAnswer, NumbersStayJson) {
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity or NaN, so these become null, while negative zero keeps its sign.
  EXPECT_EQ(toJson(json::array{1.5, 1e21, -0.0, inf, -inf, std::nan("")}), "[1.5,1e+21,-0,null,null,null]");
}

TEST(JsonAnswer, StringRules) {
  // Each byte that cannot be part of valid UTF-8 gets its own replacement, so the three bytes of
  // the surrogate give three. Valid multi-byte text passes as it is, except U+2028 and U+2029,
  // which are escaped.
  std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\r\x01", R"("\n\t\r\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFFz", R"("bad\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toJson(json::value(in)), out);
}

TEST(Binding, AcceptedBodies) {
  IDList ids;
  EXPECT_FALSE(bindJson(R"({"ids":["1","/p/a.png"]})", ids));
  EXPECT_EQ(ids.IDs, (std::vector<std::string>{"1", "/p/a.png"}));

  IDList upper;
  // Member names match regardless of case, unknown members are skipped, and reading ends with the
  // first complete value, so the garbage after it does no harm.
  EXPECT_FALSE(bindJson(R"({"IDS":["7"],"other":1} trailing {garbage)", upper));
  EXPECT_EQ(upper.IDs, std::vector<std::string>{"7"});

  IDList exactWins;
  // An exact name has no priority over one that differs in case; the order in the body decides.
  EXPECT_FALSE(bindJson(R"({"ids":["exact"],"Ids":["folded"]})", exactWins));
  EXPECT_EQ(exactWins.IDs, std::vector<std::string>{"folded"});  // later member overwrites

  // One list serves all three bodies: null, a missing member and a null member each count as
  // success and leave it empty.
  PathList none;
  EXPECT_FALSE(bindJson("null", none));
  EXPECT_FALSE(bindJson("{}", none));
  EXPECT_FALSE(bindJson(R"({"paths":null})", none));
  EXPECT_TRUE(none.Paths.empty());

  IDsAndOption compress;
  EXPECT_FALSE(bindJson(R"({"option":{"OutputDir":"/out","format":"webp_lossy"}})", compress));
  EXPECT_EQ(compress.Option.OutputDir, "/out");
  EXPECT_EQ(compress.Option.Format, "webp_lossy");
  EXPECT_TRUE(compress.IDs.empty());
}

TEST(Binding, RejectedBodies) {
  // A blank body gives "EOF", while one that breaks off inside a value gives "unexpected EOF".
  // Type errors name the structure and, where there is one, the field.
  std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"ids":[1]})", "json: cannot unmarshal number into field IDList.ids of type string"},
      {R"(["1"])", "json: cannot unmarshal array into value of type IDList"},
      {R"({"ids":"1"})", "json: cannot unmarshal string into field IDList.ids of type []string"},
      {R"({"ids":["1")", "unexpected EOF"},
  };
  for (auto [body, message] : cases) {
    IDList ids;
    Error err = bindJson(body, ids);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.message(), message);
  }
  // For these two bodies only the refusal is checked, not the wording.
  IDList junk;
  EXPECT_TRUE(bindJson("not json", junk));
  IDsAndOption badOption;
  EXPECT_TRUE(bindJson(R"({"option":{"format":5}})", badOption));
}

// Half a surrogate pair, as JavaScript writes it for a file name that is not valid UTF-16, stands
// for U+FFFD; complete pairs and escaped backslashes keep their meaning.
TEST(Binding, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  std::pair<const char*, std::string> cases[] = {
      {R"("a\ud800b")", "a" + kReplacement + "b"},
      {R"("\uDC00")", kReplacement},
      {R"("end\udbff")", "end" + kReplacement},
      {R"("\ud800\ud83d\ude00")", kReplacement + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\udc00\ud800")", kReplacement + kReplacement},
      {R"("\ud800\n")", kReplacement + "\n"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\" + kReplacement},
      {R"("\u00e9")", "\xC3\xA9"},
  };
  for (const auto& [item, decoded] : cases) {
    // A fresh list for each row keeps an earlier result from hiding a failure.
    PathList list;
    std::string body = std::string(R"({"paths":[)") + item + "]}";
    ASSERT_FALSE(bindJson(body, list)) << body;
    ASSERT_EQ(list.Paths.size(), 1u) << body;
    EXPECT_EQ(list.Paths[0], decoded) << body;
  }
  PathList broken;
  EXPECT_TRUE(bindJson(R"({"paths":["\ud8"]})", broken));  // a short escape is still refused
}
