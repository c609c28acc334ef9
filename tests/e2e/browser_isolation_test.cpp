// What a web page in the owner's browser can get from the server: nothing, unless it is the
// server's own page or a page of an allowed origin asking through CORS. The browser's Fetch
// Metadata headers tell the server who asks; Host and Origin values no browser sends are refused;
// answers carry Cross-Origin-Resource-Policy so that no other site can embed them.
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_raw.hpp"

namespace kivo::testing {
namespace {

const std::string kDevPage = "http://localhost:5173";  // a loopback development server

class BrowserIsolation : public ::testing::Test {
 protected:
  // Each test gets a fresh server and registers a.png first, so that picture has image ID 1, which
  // the targets below spell out. The ASSERT stops a test whose picture was not registered, since
  // its 403 and 200 answers would then prove little.
  void SetUp() override {
    savePng(photo(32, 24), work.file("a.png"));
    server = std::make_unique<KivoServer>(
        KivoServer::defaultArgs(work.file("cache"), {"-allowOrigin", "app://front-end"}));
    ASSERT_EQ(post(port(), "/include", R"({"paths":[")" + work.file("a.png") + "\"]}").status, 200);
  }
  int port() const { return server->port(); }

  // Members are destroyed in reverse order, so the server goes before the folder that holds its
  // cache and pictures. Keep this one declared first.
  TempDir work;
  std::unique_ptr<KivoServer> server;
};

// The defaults are what a browser sends for an <img> element. Navigations, scripts and CORS
// fetches pass their own mode and destination.
Headers fetchFrom(const std::string& site, const std::string& mode = "no-cors",
                  const std::string& dest = "image") {
  return {{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", dest}};
}

// The list is taken by value, so the caller's headers stay as they were. The new header is
// appended and does not replace one of the same name.
Headers with(Headers headers, std::pair<std::string, std::string> more) {
  headers.push_back(std::move(more));
  return headers;
}

TEST_F(BrowserIsolation, RequestsABrowserMarksAsAnotherSitesAreRefused) {
  struct Case {
    std::string what, target;
    Headers headers;
    int status;
  };
  // The rows vary who asks and how. Image 99 was never registered, yet another site gets 403 and
  // not a "missing" answer, so it cannot learn which IDs exist. A cross-site navigation may open
  // the page at "/" but not a picture. An unknown Sec-Fetch-Site value is refused, while a request
  // with no such header is served.
  const Case cases[] = {
      {"<img> of another site", "/image/1/original", fetchFrom("cross-site"), 403},
      {"thumbnail for another site", "/image/1/thumbnail", fetchFrom("cross-site"), 403},
      {"folder probe of another site", "/browse?path=/", fetchFrom("cross-site", "no-cors", "script"), 403},
      {"image ID probe of another site", "/image/99/original", fetchFrom("cross-site"), 403},
      {"another origin of the same site", "/images", fetchFrom("same-site", "no-cors", "script"), 403},
      {"a value no browser sends", "/images", fetchFrom("elsewhere"), 403},
      {"link from another site to a picture", "/image/1/original",
       fetchFrom("cross-site", "navigate", "document"), 403},
      {"link from another site to the page", "/", fetchFrom("cross-site", "navigate", "document"), 200},
      {"the page itself", "/image/1/thumbnail", fetchFrom("same-origin"), 200},
      {"the user's own address bar", "/image/1/original", fetchFrom("none", "navigate", "document"), 200},
      {"CORS from an allowed origin", "/images",
       with(fetchFrom("cross-site", "cors", "empty"), {"Origin", kDevPage}), 200},
      {"CORS from another site", "/images",
       with(fetchFrom("cross-site", "cors", "empty"), {"Origin", "https://evil.example"}), 403},
      {"no browser (curl, the desktop front-end)", "/image/1/original", {}, 200},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = get(port(), c.target, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.status == 403) EXPECT_EQ(answer.body, "") << c.what;
  }
  // The status alone could come from another rule. This log line shows that Sec-Fetch-Site was the
  // reason for a refusal.
  EXPECT_TRUE(server->waitOut("Error #01: cross-site request refused: Sec-Fetch-Site cross-site"));
}

TEST_F(BrowserIsolation, PicturesListingsAndThePageAreForTheirOwnOriginOnly) {
  // No image 7 is registered, so the header is expected on an error answer as well. The status is
  // only printed, not checked.
  for (const std::string target : {"/image/1/original", "/image/1/thumbnail", "/images", "/browse?path=/",
                                   "/state", "/", "/image/7/original"}) {
    HttpAnswer answer = get(port(), target);
    EXPECT_EQ(answer.header("Cross-Origin-Resource-Policy"), "same-origin") << target << " " << answer.status;
  }
  // A placeholder stands in for a picture that cannot be thumbnailed: the same header.
  writeBytes(work.file("broken.png"), "not a picture");
  // This is the second file registered with this server, hence ID 2 in the next request.
  ASSERT_EQ(post(port(), "/include", R"({"paths":[")" + work.file("broken.png") + "\"]}").status, 200);
  EXPECT_EQ(get(port(), "/image/2/thumbnail").header("Cross-Origin-Resource-Policy"), "same-origin");
}

TEST_F(BrowserIsolation, OnlyWebOriginsPassUnlessListed) {
  struct Case {
    std::string origin;
    int status;
  };
  // Loopback origins pass with either web scheme and any of these ports. A user part, as in
  // user@localhost, never occurs in a real Origin, so it is refused even before a loopback name.
  const Case cases[] = {
      {"chrome-extension://abcdefghijklmnop", 403},
      {"moz-extension://0a1b2c3d", 403},
      {"ws://evil.example", 403},
      {"javascript:alert(1)", 403},
      {"file://", 403},
      {"/app", 403},
      {"null", 403},
      {"http://user@localhost:5173", 403},
      {"app://front-end", 200},  // named with -allowOrigin
      {kDevPage, 200},
      {"https://127.0.0.1:8443", 200},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = get(port(), "/images", {{"Origin", c.origin}});
    EXPECT_EQ(answer.status, c.status) << c.origin;
    // An accepted origin must come back exactly as it was sent, not as a wildcard. For a refused
    // one the header must be empty or absent.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.status == 200 ? c.origin : "") << c.origin;
  }
}

TEST_F(BrowserIsolation, HostValuesNoBrowserSendsAreRefused) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p + "@evil.example", 403},
      {"localhost:" + p + "@evil.example", 403},
      {"127.0.0.1:" + p + ":80", 403},
      {"127.0.0.1:99999", 403},
      {"127.0.0.1:8o", 403},
      {"localhost/evil", 403},
      {"[::1", 403},
      {"::1", 403},
      {"", 403},
      {"127.0.0.1:" + p, 200},
      {"localhost", 200},
      {"LocalHost:" + p, 200},
      {"[::1]:" + p, 200},
  };
  for (const Case& c : cases) EXPECT_EQ(get(port(), "/info", {{"Host", c.host}}).status, c.status) << c.host;
}

TEST_F(BrowserIsolation, TheEventChannelRefusesOtherSitesAndExtensions) {
  // The blank line that ends the head is missing on purpose: each case appends its own headers and
  // the loop adds the final line break.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string headers, statusLine;
  };
  const Case cases[] = {
      {"Origin: chrome-extension://abcdefghijklmnop\r\n", "HTTP/1.1 403 Forbidden"},
      {"Origin: http://127.0.0.1:1@evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: websocket\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: websocket\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const Case& c : cases) {
    std::string answer = rawExchange(port(), upgrade + c.headers + "\r\n", 1000);
    // Only the first line is compared. If the answer holds no line break, find gives npos and the
    // whole answer is compared, so an empty one fails visibly.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << c.headers;
  }
}

}  // namespace
}  // namespace kivo::testing
