// What an integrator relies on besides the routes: a page of an allowed origin may call the server
// from a browser, and a server stopped with SIGTERM leaves nothing half-done behind.
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using boost::beast::http::verb;

const std::string kPage = "http://localhost:5173";  // a development server of a front-end

TEST(BrowserAccess, APageOfAnAllowedOriginMayRegisterCompressAndList) {
  TempDir tools, work;
  installFakeTool(tools.path(), "cjpeg-mod", {0, "", "", smallerJpegScript()});
  CompressSession session(tools.path());
  const std::string path = work.file("a.jpg");
  saveJpeg(photo(64, 48), path);
  const std::string size = std::to_string(smallerJpegOf(path).size());
  const int port = session.port();

  // The browser asks first, since a JSON body makes the request "non-simple".
  HttpAnswer preflight = request(port, verb::options, "/include", "",
                                 {{"Origin", kPage},
                                  {"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), kPage);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(preflight.header("Vary"), "Origin");

  const Headers fromPage{{"Origin", kPage}, {"Content-Type", "application/json"}};
  HttpAnswer included = post(port, "/include", R"({"paths":[")" + path + "\"]}", fromPage);
  EXPECT_EQ(included.header("Access-Control-Allow-Origin"), kPage);
  EXPECT_EQ(post(port, "/compress", R"({"ids":["1"]})", fromPage).header("Access-Control-Allow-Origin"),
            kPage);
  EXPECT_EQ(session.outcome(path), ">>> " + size);
  HttpAnswer listed = get(port, "/images", fromPage);
  EXPECT_EQ(listed.header("Access-Control-Allow-Origin"), kPage);
  EXPECT_NE(listed.body.find(R"("compressedSize":)" + size), std::string::npos) << listed.body;
  // A file the page shows: the answer is written by the file server itself.
  EXPECT_EQ(get(port, "/image/1/compressed", fromPage).header("Access-Control-Allow-Origin"), kPage);

  struct Case {
    std::string name;
    verb method;
    Headers headers;
    int status;
  };
  const std::vector<Case> others{
      {"a preflight from another site is refused",
       verb::options,
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       403},
      {"a preflight for a method the path lacks",
       verb::options,
       {{"Origin", kPage}, {"Access-Control-Request-Method", "DELETE"}},
       404},
      {"OPTIONS without a preflight's headers", verb::options, {}, 404},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = request(port, c.method, "/include", "", c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "");
  }
  // Without an Origin, the answer is as it always was.
  EXPECT_EQ(get(port, "/info").header("Access-Control-Allow-Origin"), "");
}

TEST(GracefulStop, SigtermDuringAJobLeavesTheOriginalAndNoScratchFile) {
  TempDir tools, work;
  installFakeTool(
      tools.path(), "cjpeg-mod",
      {0, "", "", waitForFileScript(work.file("started"), work.file("never")) + "\n" + smallerJpegScript()});
  fs::create_directories(work.file("album"));
  const std::string path = work.file("album/a.jpg");
  saveJpeg(photo(64, 48), path);
  const std::string original = readBytes(path);
  CompressSession session(tools.path());
  WsClient extended(session.port(), "http://localhost", "kivo.v2");
  session.compress(session.include(path));
  ASSERT_TRUE(eventually([&] { return fileExists(work.file("started")); }));
  ASSERT_EQ(listFolder(work.file("album")).size(), 2u);  // the image and the result's scratch file

  session.server().signal(SIGTERM);
  // The job's end is told before the channel closes, with the code a client may simply retry.
  std::string code;
  while (std::optional<WsMessage> message = extended.read()) {
    const json::object event = json::parse(message->text).as_object();
    if (event.at("kind") == "COMPRESS_FAILED") code = std::string(event.at("payload").at("code").as_string());
  }
  EXPECT_EQ(code, "interrupted");
  EXPECT_EQ(session.server().waitExit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(session.server().waitOut("stopping on SIGTERM"));
  EXPECT_TRUE(session.server().waitOut("[task] compress !!! " + path + " tool stopped: server stopping"));
  EXPECT_TRUE(session.server().waitOut("stopped"));
  EXPECT_EQ(listFolder(work.file("album")), std::set<std::string>{"a.jpg"});
  EXPECT_EQ(readBytes(path), original);
  EXPECT_TRUE(listFolder(session.cacheDir() + "/backup").empty());
}

}  // namespace
}  // namespace kivo::testing
