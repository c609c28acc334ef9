/*
 * Checks the text of access log lines and the decision to let a request through, on plain values
 * without a running server. A log line is built from one AccessRecord, with its duration written
 * by the same rules that are tested separately. A RequestPolicy judges a RequestFacts and returns
 * either nothing, meaning the request may pass, or a refusal that carries a status. The policy
 * tests change one policy or one set of facts step by step, so the order of their statements
 * matters.
 */
#include <gtest/gtest.h>

#include "app/web/http/access_log.hpp"
#include "app/web/http/access_token.hpp"
#include "app/web/http/request_policy.hpp"

using namespace kivo::web;
using namespace std::chrono;

// The largest fitting unit is chosen and trailing zeros are dropped: 1500ns becomes 1.5µs. From a
// minute upwards the units are split, so 63.2s gives 1m3.2s and 3723s, being 3600 + 120 + 3, gives
// 1h2m3s.
TEST(Duration, GoNotation) {
  std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"}, {999ns, "999ns"}, {1500ns, "1.5µs"},       {1234567ns, "1.234567ms"},
      {2s, "2s"},  {1500ms, "1.5s"}, {63s + 200ms, "1m3.2s"}, {3723s, "1h2m3s"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(formatDuration(d), text);
}

TEST(AccessLine, FieldsAndRecordedErrors) {
  AccessRecord r{0, 1234567ns, 400, "127.0.0.1", "POST", "/remove", {"EOF", "second"}};
  std::string line = formatAccessLine(r, false);
  // The comparison starts at the first separator; of what stands before it, only the opening tag
  // is checked. The columns have fixed widths: the duration is padded on the left to 13
  // characters, the address to 15, and the method on the right to 7.
  std::string head = line.substr(line.find(" | "));
  EXPECT_EQ(
      head,
      " | 400 |    1.234567ms |       127.0.0.1 | POST    /remove\nError #01: EOF\nError #02: second\n");
  EXPECT_EQ(line.rfind("[HTTP] ", 0), 0u);
  std::string coloured = formatAccessLine(r, true);
  // The padding lies inside the colour codes, so the coloured field keeps its full width and the
  // reset follows it directly.
  EXPECT_NE(coloured.find("\x1b[90;43m 400 \x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[97;46m POST   \x1b[0m"), std::string::npos);
}

TEST(AccessLine, ControlCharactersOfThePathAreEscaped) {
  // The length of 18 bytes is given because the path contains a NUL, at which a plain literal
  // would end. Escaping keeps a path from starting a new log line or sending terminal codes.
  // Percent signs and UTF-8 bytes pass unchanged.
  AccessRecord r{0, 1ms, 404, "127.0.0.1", "GET", std::string("/a\nb\r\x1b[31m\x7f\0 c%d\xC3\xA9", 18), {}};
  std::string line = formatAccessLine(r, false);
  EXPECT_EQ(line.substr(line.find("GET")), "GET     /a%0Ab%0D%1B[31m%7F%00 c%d\xC3\xA9\n");
}

TEST(RequestPolicy, HostsAndOrigins) {
  RequestPolicy policy;
  policy.checkHost = true;
  // Four pieces go in and three come out: spaces around an origin are trimmed, and a piece that is
  // blank is dropped.
  policy.allowOrigins = splitOrigins(" https://app.example.com , ,http://x:1,app://front-end");
  EXPECT_EQ(policy.allowOrigins,
            (std::vector<std::string>{"https://app.example.com", "http://x:1", "app://front-end"}));
  // An absent header differs from an empty one, hence the optionals. A host must match as a whole,
  // since 127.0.0.1.evil.com merely begins like a loopback address, and 65536 is one above the
  // highest port. An origin is a scheme, host and port only, so even a trailing slash after
  // localhost is refused.
  struct Case {
    std::optional<std::string_view> host, origin;
    bool pass;
  } cases[] = {
      {"127.0.0.1:8080", std::nullopt, true},
      {"localhost", std::nullopt, true},
      {"LOCALHOST:1", std::nullopt, true},
      {"127.9.8.7:1", std::nullopt, true},
      {"[::1]:8080", std::nullopt, true},
      {std::nullopt, std::nullopt, true},
      {"evil.example.com", std::nullopt, false},
      {"127.0.0.1.evil.com", std::nullopt, false},
      {"10.0.0.1:8080", std::nullopt, false},
      {"127.0.0.1:8080@evil.example", std::nullopt, false},
      {"127.0.0.1:8080:1", std::nullopt, false},
      {"127.0.0.1:65536", std::nullopt, false},
      {"[::1]x", std::nullopt, false},
      {"[127.0.0.1]", std::nullopt, false},
      {"localhost", "http://localhost:3000", true},
      {"localhost", "https://127.0.0.1", true},
      {"localhost", "http://[::1]:5173", true},
      {"localhost", "app://front-end", true},  // listed
      {"localhost", "app://other", false},
      {"localhost", "chrome-extension://abc", false},
      {"localhost", "ws://localhost", false},
      {"localhost", "javascript:alert(1)", false},
      {"localhost", "file://", false},
      {"localhost", "https://app.example.com", true},
      {"localhost", "null", false},
      {"localhost", "https://evil.example.com", false},
      {"localhost", "http://localhost.evil.com", false},
      {"localhost", "http://user@localhost", false},
      {"localhost", "http://localhost/", false},
      {"localhost", "not a uri", false},
      {"localhost", "/", false},
      {"localhost", "/app/index.html", false},
      {"localhost", "//evil.example.com", false},
      {"localhost", "foo", false},
  };
  for (const auto& c : cases) {
    RequestFacts facts;
    facts.host = c.host;
    facts.origin = c.origin;
    EXPECT_EQ(!policy.refusal(facts), c.pass) << c.host.value_or("-") << " " << c.origin.value_or("-");
  }
  // With the host check off any host passes here, but the origin is still judged.
  policy.checkHost = false;
  RequestFacts elsewhere;
  elsewhere.host = "evil.example.com";
  EXPECT_FALSE(policy.refusal(elsewhere));
  // Where other machines connect, the page is reached under the server's own name.
  elsewhere.host = "photos.lan:8080";
  elsewhere.origin = "http://photos.lan:8080";
  EXPECT_FALSE(policy.refusal(elsewhere));
  // The port is part of an origin: 8081 does not match the 8080 in the host, so the page counts as
  // foreign although the name is the same.
  elsewhere.origin = "http://photos.lan:8081";
  EXPECT_TRUE(policy.refusal(elsewhere));
}

TEST(RequestPolicy, TokensAreComparedWhole) {
  RequestPolicy policy;
  policy.token = std::string(64, 'a');
  RequestFacts facts;
  EXPECT_EQ(policy.refusal(facts)->status, 401);
  // The wrong tokens are one character short, one too long, of equal length with a different last
  // character, and empty, so neither a prefix nor the length alone is enough.
  for (std::string shown :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "b", std::string()}) {
    facts.token = shown;
    EXPECT_EQ(policy.refusal(facts)->status, 401) << shown;
  }
  facts.token = policy.token;
  EXPECT_FALSE(policy.refusal(facts));
  // The valid token is removed first, so that the next check passes because of the preflight flag
  // and nothing else.
  facts.token.reset();
  facts.preflight = true;  // browsers send none with a preflight, which does nothing
  EXPECT_FALSE(policy.refusal(facts));
  EXPECT_FALSE(sameToken("", ""));
}
