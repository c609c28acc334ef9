// The API reference (src/app/web/assets/openapi.json) against the running server: the routes it
// registers, and its real answers validated against the document's schemas by Debian's JSON Schema
// validator (tests/support/openapi_check.py), whose report is the failure message.
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/compress_session.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// Debian's interpreter, for which tools/install-deps installs python3-jsonschema.
constexpr std::string_view kPython = "/usr/bin/python3";

// Runs the checker over the document and the cases; fails with its report.
void expectChecked(const std::string& document, const json::object& cases, const TempDir& dir) {
  // The cases go through a file because the checker takes paths. The name is fixed, so a second
  // call with the same dir would overwrite the first call's cases.
  const std::string casesFile = dir.file("cases.json");
  writeBytes(casesFile, json::serialize(cases));
  ChildProcess checker({std::string(kPython), apiChecker(), document, casesFile});
  EXPECT_EQ(checker.waitExit(60s), 0) << checker.out();
}

// "/image/:id/:type" as the document writes it: "/image/{id}/{type}".
std::string documentPath(const std::string& routePath) {
  // Group 1 stops at the next slash, so ":id" becomes "{id}" without swallowing "/:type". A path
  // without a colon comes back unchanged.
  static const std::regex kParameter(":([^/]+)");
  return std::regex_replace(routePath, kParameter, "{$1}");
}

TEST(ApiReference, DocumentsEveryRegisteredRouteAndNoOther) {
  TempDir dir;
  // The routes are read from the server's own debug output, which is why kivo_debug=1 is passed
  // here.
  KivoServer server(KivoServer::defaultArgs(dir.file("cache")), {"kivo_debug=1"});
  // A redirect's debug line follows every route's on standard error.
  ASSERT_EQ(get(server.port(), "/info/").status, 301);
  // Waiting for this line means the whole route list has arrived before err is copied; a copy
  // taken sooner could miss routes.
  ASSERT_TRUE(server.waitErr("[HTTP-debug] redirecting request 301")) << server.err();
  // Group 1 is the method and group 2 the path. The redirect line does not match, since "301"
  // stands where the pattern needs "-->".
  static const std::regex kRouteLine(R"(\[HTTP-debug\] (\S+) +(\S+) +--> \S+ \(\d+ handlers\))");
  // The iterators below point into this string, so it has to be a named copy that outlives the
  // loop.
  const std::string err = server.err();
  json::array routes;
  for (std::sregex_iterator it(err.begin(), err.end(), kRouteLine), end; it != end; ++it)
    routes.push_back(json::array{(*it)[1].str(), documentPath((*it)[2].str())});
  expectChecked(apiDocument(), {{"routes", routes}}, dir);
}

// An answer read from raw bytes, for requests that http_client cannot send.
HttpAnswer parsedAnswer(const std::string& raw) {
  http::response_parser<http::string_body> parser;
  // Lets one put run on from the header into the body instead of returning at the end of the
  // header.
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = 0;
  // A put may consume only part of the input, so used moves on by what it took. A head that is cut
  // short sets ec, which ends the loop.
  while (!ec && !parser.is_done() && used < raw.size())
    used += parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
  // A body with neither a length nor chunks ends only when the connection closes, so the end must
  // be signalled. A body shorter than its Content-Length turns into an error here.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure the
  // caller still gets whatever was parsed.
  EXPECT_FALSE(ec) << ec.message() << ": " << raw;
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  for (const auto& field : parser.get()) answer.headers.insert(field.name_string(), field.value());
  answer.body = parser.get().body();
  return answer;
}

// Runs one server session on a fake compressor and collects its answers. Each keep or keepShared
// call adds one entry to cases, for the schema check, and one to answers, for the status check, so
// both stay in request order.
class ApiReferenceAnswers : public ::testing::Test {
 protected:
  // The script judges by its eighth argument, so that must be the source path: images/broken.jpg
  // exits with 3, other names run the shrinking script. The tool is installed before the session
  // that is given its directory starts.
  ApiReferenceAnswers() {
    // Shrinks a JPEG, except that a source named "broken" fails.
    installFakeTool(
        tools.path(), "cjpeg-mod",
        {0, "", "",
         "case \"$8\" in *broken*) echo 'broken input' >&2; exit 3;; *) " + smallerJpegScript() + ";; esac"});
    session = std::make_unique<CompressSession>(tools.path());
  }

  int port() { return session->port(); }

  // Records the answer for the operation method path (as the document writes them).
  HttpAnswer keep(std::string_view method, std::string_view path, HttpAnswer answer) {
    // The answer is only read here, so it is still whole when returned, and the test can take ids
    // or the body from it.
    keepCase({{"method", method}, {"path", path}}, answer);
    return answer;
  }
  // Records the answer as one of the document's shared responses.
  void keepShared(std::string_view response, const HttpAnswer& answer) {
    keepCase({{"response", response}}, answer);
  }

  // Declared before session so that the directories are destroyed after it, not while it is still
  // using them.
  TempDir tools, work;
  std::unique_ptr<CompressSession> session;
  json::array cases;
  std::vector<HttpAnswer> answers;

 private:
  void keepCase(json::object c, const HttpAnswer& answer) {
    json::object headers;
    // A repeated header keeps only its last value, as a JSON object holds one value per name.
    for (const auto& field : answer.headers) headers[field.name_string()] = field.value();
    const std::string type = answer.header("Content-Type");
    // Matching by prefix also accepts a type with parameters, such as "application/json;
    // charset=utf-8". Other bodies, such as a JPEG, are recorded as null because their bytes need
    // not be valid text for a JSON string.
    const bool text = type.empty() || type.starts_with("application/json") || type.starts_with("text/");
    c["status"] = answer.status;
    c["headers"] = std::move(headers);
    c["body"] = text ? json::value(answer.body) : json::value(nullptr);
    cases.push_back(std::move(c));
    answers.push_back(answer);
  }
};

// The requests form one sequence: /include yields the ids, /compress the done and failed states,
// and /restore works on what was compressed. Moving one can change later answers.
TEST_F(ApiReferenceAnswers, RealAnswersMatchTheDocument) {
  const HttpAnswer document = keep("get", "/openapi.json", get(port(), "/openapi.json"));
  ASSERT_EQ(document.status, 200);
  // Comparing inside EXPECT_TRUE keeps two whole documents out of the failure message.
  EXPECT_TRUE(document.body == readBytes(apiDocument())) << "the server does not carry " << apiDocument();
  const std::string served = work.file("served-openapi.json");
  writeBytes(served, document.body);

  keep("get", "/info", get(port(), "/info"));
  std::filesystem::create_directories(work.file("images"));
  for (const char* name : {"shrinks.jpg", "broken.jpg", "left.jpg"})
    writeSomeJpeg(work.file(std::string("images/") + name));
  const HttpAnswer included = keep(
      "post", "/include",
      post(port(), "/include", json::serialize(json::object{{"paths", json::array{work.file("images")}}})));
  ASSERT_EQ(included.status, 200) << included.body;
  // In byte order of the paths: broken, left, shrinks.
  const json::array files = json::parse(included.body).at("files").as_array();
  // Guards the indexes 0 to 2 below.
  ASSERT_EQ(files.size(), 3u) << included.body;
  const std::string broken(files[0].at("id").as_string()), left(files[1].at("id").as_string()),
      shrinks(files[2].at("id").as_string());

  // left is not sent, so the later /state still has an idle image and its compressed version is a
  // 404.
  keep("post", "/compress",
       post(port(), "/compress",
            R"({"ids":[")" + shrinks + R"(",")" + broken + R"("],"option":{"outputDir":"","format":""}})"));
  // Polls until both outcomes show, so that the recorded answers do not catch work in progress.
  // These polls bypass keep, so their number does not affect the status list.
  ASSERT_TRUE(eventually([&] {
    const std::string state = get(port(), "/state").body;
    return state.find(R"("state":"done")") != std::string::npos &&
           state.find(R"("state":"failed")") != std::string::npos;
  }));
  keep("get", "/images", get(port(), "/images"));
  keep("get", "/state", get(port(), "/state"));  // done, failed with its reason, idle
  keep("get", "/cache", get(port(), "/cache"));  // the backup of the compression in place
  keep("get", "/image/{id}/{type}", get(port(), "/image/" + shrinks + "/original"));
  keep("get", "/image/{id}/{type}", get(port(), "/image/" + left + "/compressed"));  // not compressed
  keep("post", "/restore", post(port(), "/restore", R"({"ids":[")" + shrinks + R"("]})"));
  keep("get", "/state", get(port(), "/state"));  // restored
  keep("post", "/remove", post(port(), "/remove", R"({"IDS":[")" + left + R"("]})"));
  // A number among the ids is a 400, whereas the unknown but well-formed id in the next request
  // gets a 200.
  keep("post", "/compress", post(port(), "/compress", R"({"ids":[1]})"));
  keep("post", "/compress", post(port(), "/compress", R"({"ids":["none"],"option":{"output_dir":"/x"}})"));
  keep("post", "/cancel", post(port(), "/cancel", "{}"));
  keep("get", "/images", get(port(), "/images?folder=" + work.file("images") + "&ids=" + shrinks));
  keep("get", "/images", get(port(), "/images?offset=1&limit=1"));
  keep("get", "/images", get(port(), "/images?limit=-1"));
  // A foreign Origin is refused with 403, on a route that answered 200 without one.
  keep("get", "/info", get(port(), "/info", {{"Origin", "https://elsewhere.example"}}));
  keep("get", "/ws",
       parsedAnswer(rawExchange(port(),
                                "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n")));  // no Origin
  keep("get", "/browse", get(port(), "/browse?path=" + work.file("images")));
  keep("get", "/browse", get(port(), "/browse?path=" + work.file("nowhere")));
  // Expects 400 rather than the 404 of a missing path, so left.jpg must still be on disk after
  // /remove took it off the list.
  keep("get", "/browse", get(port(), "/browse?path=" + work.file("images/left.jpg")));
  keep("get", "/", get(port(), "/"));
  keep("get", "/page/{file}", get(port(), "/page/main.js"));
  keep("get", "/page/{file}", get(port(), "/page/nothing.js"));
  keepShared("RouteNotFound", get(port(), "/nothing"));
  // A POST is redirected with 307, which keeps method and body, unlike the 301 that a GET receives
  // in the route test.
  keepShared("TrailingSlashRedirect", post(port(), "/remove/", "{}"));
  // The declared length is 64 MiB plus one byte (67108864 + 1). No body follows, so the 413 has to
  // come from the header alone.
  keepShared("BodyTooLarge",
             parsedAnswer(rawExchange(
                 port(), "POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108865\r\n\r\n")));
  keepShared("NotImplemented",
             parsedAnswer(rawExchange(
                 port(), "POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n")));
  keepShared("BadRequestHead", parsedAnswer(rawExchange(port(), "hello there\r\n\r\n")));

  // The statuses the cases stand for, so that a changed answer cannot pass as another documented one.
  std::vector<int> statuses;
  for (const HttpAnswer& answer : answers) statuses.push_back(answer.status);
  // Compared by position: the ninth status, 404, belongs to left's compressed image. A request
  // added or moved above needs its status at the same place here.
  EXPECT_EQ(statuses,
            (std::vector<int>{200, 200, 200, 200, 200, 200, 200, 200, 404, 200, 200, 200, 400, 200, 200, 200,
                              200, 400, 403, 403, 200, 404, 400, 200, 200, 404, 404, 307, 413, 501, 400}));
  // Checks against the copy the server delivered, not the source file. A status mismatch above
  // does not stop this, so both reports appear.
  expectChecked(served, {{"answers", cases}}, work);
}

}  // namespace
}  // namespace kivo::testing
