// Request bodies are held whole in memory, so each route has its limit and all the bodies being
// read share one budget: many large bodies at once are told to come back later (503) while the
// server, under a limit on its address space, goes on serving everyone else.
#include <deque>

#include <gtest/gtest.h>

#include "support/compress_session.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

constexpr size_t kMiB = 1 << 20;

// A head announcing a body of size bytes to /include, and that body: valid JSON padded out.
std::string includeHead(size_t size) {
  return "POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}
std::string includeBody(size_t size) {
  const std::string open = R"({"paths":[],"pad":")", close = "\"}";
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

TEST(BodyBudget, FortyLargeBodiesAtOnceAreRefusedBeyondTheBudgetAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no server of this build starts "
                  "under an address-space limit";
#endif
  TempDir dir;
  // The address space of the test that once ended the server with std::bad_alloc.
  // A busy machine reads slowly: the read deadline is not what this test is about.
  KivoServer server(KivoServer::defaultArgs(dir.file("cache"), {"-readTimeout", "300"}), {}, true,
                    {"/usr/bin/prlimit", "--as=" + std::to_string(2560 * kMiB), "--"});
  const int port = server.port();
  const size_t size = 12 * kMiB;  // within the route's limit; ten of them fit in the budget
  std::deque<RawConnection> senders;
  for (int i = 0; i < 40; ++i) {
    senders.emplace_back(port);
    ASSERT_TRUE(senders.back().send(includeHead(size) + includeBody(size).substr(0, 4096)));
  }
  // Those beyond the budget are answered at once, before they send their bodies.
  ASSERT_TRUE(server.waitOutCount("[http] a request body of 12582912 bytes waits for none", 30, 60s))
      << server.out();
  size_t refused = 0;
  std::deque<RawConnection*> holding;
  for (RawConnection& c : senders) {
    if (c.readUntil("\r\n\r\n", 500ms)) {
      EXPECT_EQ(c.received().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << c.received();
      EXPECT_NE(c.received().find("Retry-After: 1\r\n"), std::string::npos);
      ++refused;
    } else {
      holding.push_back(&c);
    }
  }
  EXPECT_EQ(holding.size(), 10u);
  EXPECT_EQ(refused, 30u);
  // Everyone else is served meanwhile, small bodies included.
  EXPECT_EQ(get(port, "/info").status, 200);
  EXPECT_EQ(post(port, "/include", R"({"paths":[]})").body, R"({"files":[]})");

  // A body that fits is read whole and answered.
  ASSERT_FALSE(holding.empty());
  ASSERT_TRUE(holding.front()->send(includeBody(size).substr(4096)));
  ASSERT_TRUE(holding.front()->readUntil(R"({"files":[]})", 60s)) << holding.front()->received();
  EXPECT_EQ(holding.front()->received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Once the others are gone, the budget is whole again.
  senders.clear();
  const std::string tenBodies = includeHead(size) + "{";
  EXPECT_TRUE(eventually([&] {
    std::deque<RawConnection> next;
    for (int i = 0; i < 10; ++i) {
      next.emplace_back(port);
      next.back().send(tenBodies);
    }
    for (RawConnection& c : next)
      if (c.readUntil("\r\n\r\n", 300ms)) return false;  // still refused
    return true;
  }));
}

TEST(BodyBudget, EachRouteHasItsLimit) {
  TempDir dir;
  KivoServer server(KivoServer::defaultArgs(dir.file("cache")));
  struct Case {
    std::string what, head;
    std::string statusLine;
  } cases[] = {
      {"a JSON body over its limit",
       "POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(33 * kMiB) +
           "\r\n\r\n{",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"a body for a route that reads none",
       "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"a chunked body past its limit",
       "GET /images HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" +
           std::string(100, 'x'),  // the size of the chunk is enough to refuse it
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    std::string answer = rawExchange(server.port(), c.head);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << c.what;
  }
  // A real /include of 100,000 long paths (13 MB) fits.
  std::string body = R"({"paths":[)";
  for (int i = 0; i < 100000; ++i)
    body += (i ? ",\"" : "\"") + dir.file("a-folder-of-holiday-pictures/2023/summer/IMG_") +
            std::to_string(i) + std::string(70, 'x') + ".jpg\"";
  body += "]}";
  ASSERT_GT(body.size(), 13 * kMiB);
  HttpAnswer answer = post(server.port(), "/include", body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"files":[]})");
}

}  // namespace
}  // namespace kivo::testing
