// The registry endpoints and the engine's rules, through the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"

using namespace kivo::testing;
namespace http = boost::beast::http;

namespace {

// Each test gets a fixture of its own, and so a newly started server with an empty cache folder.
// That is why the tests can write IDs out literally: the first image a test registers is "1".
// Requests go over real HTTP, and the tests compare whole answer bodies, so key order and spacing
// in the JSON are part of what is checked.
class RegistryHttp : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test sends requests to a
  // server that has no port.
  void SetUp() override {
    server_ = std::make_unique<KivoServer>(KivoServer::defaultArgs(dir_.file("cache")));
    ASSERT_GT(server_->port(), 0);
  }
  int port() const { return server_->port(); }
  // The content is a run of 'x' and no real picture, so an include that registers it cannot depend
  // on decoding it. The size comes back as "originalSize", which lets a test tell two files apart.
  std::string image(const std::string& rel, size_t size = 10) {
    std::string p = dir_.file(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    writeBytes(p, std::string(size, 'x'));
    return p;
  }
  // Gives the body alone; a test that needs the status calls post itself. The callers paste paths
  // into the JSON unescaped, so a path must hold no quote or backslash.
  std::string include(const std::string& body) { return post(port(), "/include", body).body; }

  // Declared before the server, so destroyed after it: the folder outlives the process that keeps
  // its cache there.
  TempDir dir_;
  std::unique_ptr<KivoServer> server_;
};

}  // namespace

TEST_F(RegistryHttp, InfoAnswersAck) {
  auto a = get(port(), "/info");
  EXPECT_EQ(a.status, 200);
  // The instance changes with every start of the server.
  EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(\{"ack":true,"instance":"[0-9a-f]{32}"\})"))) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RegistryHttp, IncludeRegistersInPathOrderWithFreshIds) {
  // The later path is created first and the sizes differ, so an answer in creation order would
  // fail: a.jpg must get ID 1 with size 4, b.png ID 2 with size 5.
  std::string b = image("p/b.png", 5), a = image("p/a.jpg", 4);
  // Lies in the included folder but must neither appear in the answer nor use up an ID.
  image("p/notes.txt");
  EXPECT_EQ(get(port(), "/images").body, R"({"files":[]})");
  EXPECT_EQ(include(R"({"paths":[")" + dir_.file("p") + R"("]})"),
            R"({"files":[{"id":"1","originalSize":4,"path":")" + a +
                R"("},{"id":"2","originalSize":5,"path":")" + b + R"("}]})");
  // already registered: nothing new, no ID drawn
  EXPECT_EQ(include(R"({"paths":[")" + dir_.file("p/") + R"("]})"), R"({"files":[]})");
  // Its ID is 3, directly after b.png's 2, which proves that the repeated include above drew none.
  std::string c = image("p/c.gif", 1);
  EXPECT_EQ(include(R"({"paths":[")" + c + R"("]})"),
            R"({"files":[{"id":"3","originalSize":1,"path":")" + c + R"("}]})");
  std::string listing = get(port(), "/images").body;
  EXPECT_LT(listing.find(a), listing.find(b));
  EXPECT_LT(listing.find(b), listing.find(c));
}

TEST_F(RegistryHttp, ImagesAreListedInPathOrderWhateverOrderTheyCameIn) {
  std::string z = image("p/z.png", 1), a = image("p/a.png", 2);
  include(R"({"paths":[")" + z + R"("]})");
  include(R"({"paths":[")" + a + R"("]})");  // a later ID for an earlier path
  EXPECT_EQ(get(port(), "/images").body, R"({"files":[{"id":"2","originalSize":2,"path":")" + a +
                                             R"("},{"id":"1","originalSize":1,"path":")" + z + R"("}]})");
}

TEST_F(RegistryHttp, IncludeOfNothingAnswersAnEmptyList) {
  // An empty list, a missing key, a JSON null and paths that lead nowhere all count as success,
  // and "files" is an empty list, not null.
  for (std::string body : {R"({"paths":[]})", "{}", "null", R"({"paths":["","/no/such/dir"]})"})
    EXPECT_EQ(include(body), R"({"files":[]})") << body;
}

TEST_F(RegistryHttp, RemoveForgetsImagesAndANewIncludeGivesANewId) {
  std::string a = image("p/a.png");
  include(R"({"paths":[")" + a + R"("]})");
  // A repeated ID and an unknown one do not turn the removal into a failure.
  auto removed = post(port(), "/remove", R"({"ids":["1","1","nothing"]})");
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_EQ(get(port(), "/images").body, R"({"files":[]})");
  // The same path comes back as 2, not 1: a removed ID is not handed out again, so a client still
  // holding it cannot hit a newer entry.
  EXPECT_EQ(include(R"({"paths":[")" + a + R"("]})"),
            R"({"files":[{"id":"2","originalSize":10,"path":")" + a + R"("}]})");
  EXPECT_EQ(post(port(), "/remove", R"({"ids":[")" + a + R"("]})").body, R"({"success":true})");  // by path
  EXPECT_EQ(get(port(), "/images").body, R"({"files":[]})");
}

TEST_F(RegistryHttp, BodiesAreDecodedWhateverTheContentType) {
  std::string a = image("p/x&y.png");
  // Three leniencies in one body: the key matches in another letter case, the unknown "junk" is
  // ignored, and reading stops after the first JSON value. The second object lacks its closing
  // brace, so parsing it would fail.
  auto answer = post(port(), "/include", R"({"PATHS":[")" + a + R"("],"junk":1} {"not":"read")",
                     {{"Content-Type", "text/plain"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"(x\u0026y.png)"), std::string::npos) << answer.body;
}

TEST_F(RegistryHttp, UndecodableBodiesAre400WithTheMessageInTheAccessLog) {
  // No JSON at all, a number where a string belongs, and a list where an object belongs.
  for (std::string body : {"", R"({"ids":[1]})", R"(["1"])"}) {
    auto a = post(port(), "/remove", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header("Content-Type"), "");
  }
  EXPECT_TRUE(server_->waitOut("| POST    /remove\nError #01: EOF\n"));
  EXPECT_TRUE(server_->waitOut("Error #01: json: cannot unmarshal number"));
}

TEST_F(RegistryHttp, RoutingRedirectsAndNotFound) {
  auto info = get(port(), "/info/?x=1");
  EXPECT_EQ(info.status, 301);
  EXPECT_EQ(info.header("Location"), "/info?x=1");
  // A POST is redirected with 307 because that status has the client repeat the method and body,
  // whereas many clients turn a POST into a GET on 301.
  auto include = post(port(), "/include/", "{}");
  EXPECT_EQ(include.status, 307);
  EXPECT_EQ(include.header("Location"), "/include");
  // A known path with the wrong method is answered like an unknown path, with 404 and not 405.
  for (auto [method, target] : std::vector<std::pair<http::verb, std::string>>{
           {http::verb::post, "/info"},
           {http::verb::options, "/images"},
           {http::verb::get, "/nothing"},
           {http::verb::post, "/"},
           {http::verb::delete_, "/remove"}}) {  // GET / is the web page
    auto a = request(port(), method, target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "404 page not found");
    EXPECT_EQ(a.header("Content-Type"), "text/plain");
  }
  // Kept out of the loop because an answer to HEAD carries no body to compare.
  EXPECT_EQ(request(port(), http::verb::head, "/images").status, 404);
  EXPECT_TRUE(get(port(), "/%69nfo").body.starts_with(R"({"ack":true,)"));  // matched on the decoded path
}

TEST_F(RegistryHttp, AccessLogLineOfEveryHandledRequest) {
  get(port(), "/info?q=1", {{"X-Forwarded-For", " 10.1.2.3 , 10.0.0.1"}});
  get(port(), "/missing", {{"X-Real-Ip", "10.9.9.9"}});
  EXPECT_TRUE(server_->waitOut("| 200 |"));
  // The client is the first X-Forwarded-For entry with its blanks trimmed, right-aligned to 15
  // characters, the longest dotted IPv4 address. The query is left out of the path.
  EXPECT_TRUE(server_->waitOut("|        10.1.2.3 | GET     /info\n"));
  EXPECT_TRUE(server_->waitOut("| 404 |"));
  EXPECT_TRUE(server_->waitOut("|        10.9.9.9 | GET     /missing\n"));
}

TEST_F(RegistryHttp, AccessLogShowsTheDecodedPathThatWasRouted) {
  EXPECT_TRUE(get(port(), "/inf%6f?q=%41").body.starts_with(R"({"ack":true,)"));
  // Here %2F becomes a slash and %20 a blank in the log.
  EXPECT_EQ(get(port(), "/a%2Fb%20c").status, 404);
  EXPECT_EQ(get(port(), "/line%0Abreak%1B").status, 404);
  EXPECT_TRUE(server_->waitOut("| GET     /info\n")) << server_->out();
  EXPECT_TRUE(server_->waitOut("| GET     /a/b c\n")) << server_->out();
  // control characters are escaped again, so that a request stays one line
  EXPECT_TRUE(server_->waitOut("| GET     /line%0Abreak%1B\n")) << server_->out();
  EXPECT_EQ(server_->out().find("/inf%6f"), std::string::npos);
}

TEST_F(RegistryHttp, CrossSiteRequestsAreRefused) {
  std::string a = image("p/a.png");
  std::string body = R"({"paths":[")" + a + R"("]})";
  auto foreignOrigin = post(port(), "/include", body, {{"Origin", "https://evil.example.com"}});
  EXPECT_EQ(foreignOrigin.status, 403);
  EXPECT_EQ(foreignOrigin.body, "");
  // Browsers send "null" for pages without a usable origin, such as sandboxed frames.
  EXPECT_EQ(post(port(), "/include", body, {{"Origin", "null"}}).status, 403);
  // No Origin is sent, so the foreign Host alone must cause the refusal. A page whose own name
  // resolves to this machine would send such a Host.
  EXPECT_EQ(post(port(), "/include", body, {{"Host", "rebound.example.com"}}).status, 403);
  EXPECT_EQ(get(port(), "/images").body, R"({"files":[]})");  // nothing was registered
  EXPECT_TRUE(server_->waitOut("Error #01: origin not allowed: https://evil.example.com"));
  // The same body now passes, so the refusals above came from the headers.
  EXPECT_EQ(post(port(), "/include", body, {{"Origin", "http://localhost:5173"}}).status, 200);
  // Extensions and other schemes are no front-end of this server unless named with -allowOrigin.
  EXPECT_EQ(get(port(), "/info", {{"Origin", "app://front-end"}}).status, 403);
  EXPECT_EQ(get(port(), "/info", {{"Origin", "/foo"}}).status, 403);
}

TEST_F(RegistryHttp, OversizedAndNonHttpRequests) {
  // Announces 100 MiB but sends one byte: the 413 has to follow from the declared length, without
  // waiting for the body.
  std::string huge =
      rawExchange(port(), "POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n{");
  EXPECT_EQ(huge.rfind("HTTP/1.1 413", 0), 0u) << huge;
  std::string junk = rawExchange(port(), "hello there\r\n\r\n");
  EXPECT_EQ(junk.rfind("HTTP/1.1 400", 0), 0u) << junk;
  EXPECT_EQ(get(port(), "/info").status, 200);  // the server goes on
}

// A head that names two hosts or two origins is ambiguous, and a body in a coding that is not
// decoded would reach the handler still encoded: both are refused before any handler runs.
TEST_F(RegistryHttp, AmbiguousHeadsAndUndecodedCodingsAreRefused) {
  // The chunk size is hexadecimal: 10 means 16 bytes, the 12 of the JSON and 4 blanks. The chunk
  // of size 0 ends the body.
  const std::string chunkedBody = "10\r\n{\"paths\":[]}    \r\n0\r\n\r\n";
  struct Case {
    std::string head;
    std::string statusLine;
  } cases[] = {
      {"Host: localhost\r\nHost: evil.example.com\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Host: localhost\r\nOrigin: http://localhost\r\nOrigin: https://evil.example.com\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: identity\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: chunked,\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      // what passes: one host, one origin, "chunked" alone in any letter case
      {"Host: localhost\r\nOrigin: http://localhost\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"Host: localhost\r\nTransfer-Encoding: Chunked \r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    std::string answer = rawExchange(
        port(), "POST /include HTTP/1.1\r\n" + c.head + "Connection: close\r\n\r\n" + chunkedBody);
    EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << c.head << "\n" << answer;
    // The empty list shows that the handler got the body decoded.
    if (c.statusLine.find("200") != std::string::npos) {
      EXPECT_NE(answer.find(R"({"files":[]})"), std::string::npos);
    }
  }
  // The event channel's handshake is read the same way.
  std::string ws =
      rawExchange(port(),
                  "GET /ws HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                  "Origin: https://evil.example.com\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(ws.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << ws;
  // Only the two that passed reached a handler.
  EXPECT_EQ(get(port(), "/images").body, R"({"files":[]})");
  // This request was sent last, so once its line is in the log, the copy taken next should hold
  // the lines of the earlier ones too.
  ASSERT_TRUE(server_->waitOut("| GET     /images\n"));
  std::string out = server_->out();
  size_t handled = 0;
  // Searching on from at + 1 steps past the match just counted; from at itself the loop would find
  // it forever.
  for (size_t at = out.find("| POST    /include"); at != std::string::npos;
       at = out.find("| POST    /include", at + 1))
    ++handled;
  EXPECT_EQ(handled, 2u) << out;
}

TEST_F(RegistryHttp, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Both requests are sent at once. The first relies on HTTP/1.1 keeping the connection open by
  // default, and the second asks for the close that ends the exchange.
  std::string two = rawExchange(port(),
                                "GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                "GET /images HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find(R"({"ack":true,"instance":)"), std::string::npos);
  EXPECT_NE(two.find(R"({"files":[]})"), std::string::npos);
}
