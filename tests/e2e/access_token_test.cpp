// A server that other machines can reach asks every request for its token: made at start (or
// given with -token), kept in a file only its user may read, printed once as the address that
// hands it to the page, which keeps it in a cookie scripts cannot read.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

const std::string kUpgradeHead =
    "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(AccessToken, AListenerForOtherMachinesAsksEveryRequestForTheToken) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-host", "0.0.0.0"}));
  const int port = server.port();
  // Printed once, as the address that opens the page.
  static const std::regex kAddress(R"(open http://([^/\s]+):(\d+)/\?token=([0-9a-f]{64})\n)");
  ASSERT_TRUE(server.waitOut("?token="));
  const std::string out = server.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kAddress)) << out;
  EXPECT_EQ(m[2].str(), std::to_string(port));
  const std::string token = m[3].str();
  EXPECT_EQ(occurrences(out, token), 1u) << out;
  // Kept for the user's other programs, readable by that user alone.
  const std::string file = dir.file("cache/token");
  EXPECT_EQ(readBytes(file), token + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct Case {
    std::string what;
    Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"a wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"a token of another length", {{"Authorization", "Bearer " + token + "0"}}, 401},
      {"the token in a header", {{"Authorization", "Bearer " + token}}, 200},
      {"the token in the page's cookie",
       {{"Cookie", "x=1; kivo-token-" + std::to_string(port) + "=" + token}},
       200},
      {"another server's cookie", {{"Cookie", "kivo-token-1=" + token}}, 401},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = get(port, "/images", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.status == 401) EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer") << c.what;
  }
  EXPECT_EQ(get(port, "/images?token=" + token).status, 200);
  EXPECT_EQ(get(port, "/image/1/original").status, 401);  // before any lookup: nothing is told

  // The page is opened with the token once: it moves into a cookie and out of the address.
  HttpAnswer opened = get(port, "/?token=" + token);
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.header("Location"), "/");
  EXPECT_EQ(opened.header("Set-Cookie"),
            "kivo-token-" + std::to_string(port) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(opened.body.find(token), std::string::npos);
  const Headers cookie{{"Cookie", "kivo-token-" + std::to_string(port) + "=" + token}};
  HttpAnswer page = get(port, "/", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(token), std::string::npos);  // never shown again
  EXPECT_EQ(get(port, "/?token=" + std::string(64, '1')).status, 401);

  // The page's event channel carries the cookie too.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) +
                           "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  EXPECT_EQ(statusLine(rawExchange(port, kUpgradeHead + host + "\r\n", 1000)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(
      statusLine(rawExchange(port, kUpgradeHead + host + "Cookie: " + cookie[0].second + "\r\n\r\n", 1000)),
      "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(server.waitOut("Error #01: no token"));
  EXPECT_TRUE(server.waitOut("Error #01: wrong token"));
}

TEST(AccessToken, AGivenTokenIsTakenAndLeftOutOfTheCommandLine) {
  TempDir dir;
  const std::string token = "a-token-of-my-own";
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-host", "0.0.0.0", "-token", token}));
  EXPECT_EQ(get(server.port(), "/info").status, 401);
  EXPECT_EQ(get(server.port(), "/info", {{"Authorization", "bearer " + token}}).status, 200);
  EXPECT_EQ(readBytes(dir.file("cache/token")), token + "\n");
  // Other users can read a process's command line; the token is no longer in it.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readProcessFile(std::stoi(name), "cmdline");
    if (cmdline.find("-cacheDir") != std::string::npos &&
        cmdline.find(dir.file("cache")) != std::string::npos) {
      found = true;
      EXPECT_EQ(cmdline.find(token), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

TEST(AccessToken, ALoopbackListenerAsksForNone) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache")));
  EXPECT_EQ(get(server.port(), "/info").status, 200);
  EXPECT_EQ(server.out().find("token"), std::string::npos);
}

}  // namespace
}  // namespace kivo::testing
