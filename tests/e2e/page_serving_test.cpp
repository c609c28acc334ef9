// The web page's files as the binary serves them: from the embedded store, with the headers that
// keep other sites from running or framing it, and only the page's own files.
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

TEST(PageServing, ThePageAndItsFilesCarryTheSecurityHeaders) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache")));
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string target, type, mustHold;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", R"(<script type="module" src="/page/main.js">)"},
      {"/page/main.js", "text/javascript; charset=utf-8", "import"},
      {"/page/kivo.css", "text/css; charset=utf-8", "prefers-color-scheme: dark"},
      {"/page/icon.svg", "image/svg+xml", "<svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer answer = get(server.port(), c.target, {{"Host", self}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_NE(answer.body.find(c.mustHold), std::string::npos);
    EXPECT_EQ(
        answer.header("Content-Security-Policy"),
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self' ws://" +
            self + "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
  }
  // No inline script: every script of the page is a file of its own.
  EXPECT_EQ(get(server.port(), "/").body.find("<script>"), std::string::npos);
}

TEST(PageServing, OnlyThePagesOwnFilesAreServed) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache")));
  for (const char* target : {"/page/nothing.js", "/page/..%2Fopenapi.json", "/page/.%2E%2Fopenapi.json",
                             "/page/index.htm", "/page/%2E%2E", "/page/no-thumbnail.png"}) {
    SCOPED_TRACE(target);
    HttpAnswer answer = get(server.port(), target);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found");
    EXPECT_EQ(answer.header("Content-Security-Policy"), "");
  }
  // The API's answers stay as they were.
  HttpAnswer info = get(server.port(), "/info");
  EXPECT_TRUE(info.body.starts_with(R"({"ack":true,"instance":")")) << info.body;
  EXPECT_EQ(info.header("Content-Security-Policy"), "");
  // A site the user visits cannot load the page into itself or read it.
  EXPECT_EQ(get(server.port(), "/", {{"Origin", "http://evil.example"}}).status, 403);
}

}  // namespace
}  // namespace kivo::testing
