// Who can talk to kivo: the server acts with its user's rights, so another account on the same
// machine gets nothing from it on any route, while the owner's requests are served as ever.
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/log_capture.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace kivo::testing {
namespace {

constexpr unsigned kNobody = 65534;

std::string requestText(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every route, the event channel's handshake among them.
std::vector<std::string> everyRoute(int port, const std::string& image) {
  const std::string ids = R"({"ids":["1"]})";
  return {
      requestText("GET", "/info"),
      requestText("POST", "/include", R"({"paths":[")" + image + "\"]}"),
      requestText("POST", "/remove", ids),
      requestText("POST", "/restore", ids),
      requestText("POST", "/compress", ids),
      requestText("GET", "/images"),
      requestText("GET", "/state"),
      requestText("GET", "/image/1/original"),
      requestText("GET", "/image/1/thumbnail"),
      requestText("GET", "/openapi.json"),
      requestText("GET", "/browse?path=/&hidden=1"),
      requestText("GET", "/"),
      requestText("GET", "/page/main.js"),
      requestText("GET", "/ws", "",
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://127.0.0.1:" +
                      std::to_string(port) + "\r\n"),
  };
}

// The status line of each request's answer, as user uid sees it.
std::vector<std::string> statusLinesAs(unsigned uid, int port, const std::vector<std::string>& requests) {
  std::vector<std::string> argv{"/usr/bin/setpriv",
                                "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(uid),
                                "--clear-groups",
                                "--",
                                httpProbe(),
                                std::to_string(port)};
  argv.insert(argv.end(), requests.begin(), requests.end());
  ChildProcess probe(argv);
  EXPECT_EQ(probe.waitExit(60s), 0) << probe.out();
  std::vector<std::string> lines;
  std::istringstream out(probe.out());
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

class OtherUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root, to send requests as a second account (setpriv --reuid=nobody)";
    image = work.file("a.png");
    savePng(photo(32, 24), image);
  }

  TempDir work;
  std::string image;
};

TEST_F(OtherUsers, AreRefusedOnEveryRouteWhileTheOwnerIsServed) {
  KivoServer server(KivoServer::defaultArgs(work.file("cache")));
  const int port = server.port();
  ASSERT_EQ(post(port, "/include", R"({"paths":[")" + image + "\"]}").status, 200);
  WsClient owner(port, "http://127.0.0.1:" + std::to_string(port));  // the owner listens throughout

  const std::vector<std::string> routes = everyRoute(port, image);
  std::vector<std::string> seen = statusLinesAs(kNobody, port, routes);
  ASSERT_EQ(seen.size(), routes.size());
  for (size_t i = 0; i < routes.size(); ++i)
    EXPECT_EQ(seen[i], "HTTP/1.1 403 Forbidden") << routes[i].substr(0, routes[i].find('\r'));

  // Nothing the other account asked for was done, and the owner is served as before.
  HttpAnswer listed = get(port, "/images");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("id":"1")"), std::string::npos) << listed.body;
  owner.sendText(".");
  auto echo = owner.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->text, ".");
  // The refused requests never reached a handler; the refusal is logged once for the user.
  const std::string out = server.out();
  EXPECT_EQ(out.find("/remove"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "refused connections from user nobody (uid 65534)"), 1u) << out;
}

TEST_F(OtherUsers, AUserNamedWithAllowUserIsServed) {
  KivoServer server(KivoServer::defaultArgs(work.file("cache"), {"-allowUser", "nobody"}));
  std::vector<std::string> seen = statusLinesAs(kNobody, server.port(), {requestText("GET", "/info")});
  EXPECT_EQ(seen, std::vector<std::string>{"HTTP/1.1 200 OK"});
  // Another account still is not.
  seen = statusLinesAs(kNobody - 1, server.port(), {requestText("GET", "/info")});
  EXPECT_EQ(seen, std::vector<std::string>{"HTTP/1.1 403 Forbidden"});
}

// On a listener for every address, a connection through loopback reaches a socket bound to the
// wildcard: its own address is asked of that connection, and the second account, token or not,
// is still refused before anything is read.
TEST_F(OtherUsers, AreRefusedOnAListenerForOtherMachinesToo) {
  for (const char* host : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(host);
    KivoServer server(KivoServer::defaultArgs(work.file("cache"), {"-host", host, "-token", "t0ken"}));
    const std::string withToken = requestText("GET", "/info", "", "Authorization: Bearer t0ken\r\n");
    EXPECT_EQ(statusLinesAs(kNobody, server.port(), {withToken}),
              std::vector<std::string>{"HTTP/1.1 403 Forbidden"});
    EXPECT_EQ(get(server.port(), "/info", {{"Authorization", "Bearer t0ken"}}).status, 200);
    EXPECT_EQ(occurrences(server.out(), "refused connections from user nobody (uid 65534)"), 1u)
        << server.out();
  }
}

TEST(AllowUser, AnUnknownUserEndsTheStart) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-allowUser", "no-such-user-here"}), {},
                    false);
  EXPECT_EQ(server.waitExit(), 2);
  EXPECT_TRUE(server.waitErr("-allowUser: no such user: no-such-user-here")) << server.err();
}

}  // namespace
}  // namespace kivo::testing
