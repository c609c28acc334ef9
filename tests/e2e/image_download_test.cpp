// GET /image/:id/:type and the static-file answer, through the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "support/build_paths.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

using namespace kivo::testing;
namespace fs = std::filesystem;

namespace {

// Every served file gets this modification time, so the dates below are known in advance.
constexpr time_t kFileTime = 1600000000;
// kFileTime written as an HTTP date: 1600000000 seconds after the epoch is this instant. The two
// dates below lie 86400 seconds before and after it, so each conditional header can be tried with
// an equal, an older and a later date.
const std::string kFileDate = "Sun, 13 Sep 2020 12:26:40 GMT";
const std::string kDayBefore = "Sat, 12 Sep 2020 12:26:40 GMT";
const std::string kDayAfter = "Mon, 14 Sep 2020 12:26:40 GMT";

// Sets access and modification time alike, with zero nanoseconds, because HTTP dates carry whole
// seconds. A failed ASSERT returns from this helper alone; the caller goes on with the failure
// recorded.
void setFileTime(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Read from the source tree, so a changed asset needs no change in the tests that compare against
// it.
std::string placeholderBytes() { return readBytes(sourceDir() + "/src/app/web/assets/no-thumbnail.png"); }

// The files of one folder, read whole.
std::vector<std::string> folderContents(const std::string& folder) {
  // A folder that does not exist gives an empty list, where directory_iterator would throw. The
  // iteration order is unspecified, so comparing the result with a fixed list is sound for at most
  // one file.
  std::vector<std::string> contents;
  if (!fs::exists(folder)) return contents;
  for (const auto& entry : fs::directory_iterator(folder)) contents.push_back(readBytes(entry.path()));
  return contents;
}

// Gives each test a server process of its own with a cache inside a fresh temporary folder, so
// IDs, thumbnails and backups do not carry over. Tests make a file, register it with include() for
// an ID, then ask for it with image(); compress() comes between the two where a result or backup
// is needed.
class ImageDownload : public ::testing::Test {
 protected:
  // A fatal failure in start() counts for the running test, so GoogleTest skips the test body
  // instead of using a server without a port.
  void SetUp() override { start(); }

  // Also called by a test that restarts the server. The new KivoServer is built before the
  // assignment drops the old one, so such a test must reset server_ first or both would run on the
  // same cache folder.
  void start() {
    server_ = std::make_unique<KivoServer>(KivoServer::defaultArgs(dir_.file("cache")));
    ASSERT_GT(server_->port(), 0);
  }
  int port() const { return server_->port(); }

  // Registers the file and gives its ID.
  std::string include(const std::string& path) {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash. The body is
    // kept in a named string because the match results point into it.
    std::string body = post(port(), "/include", R"({"paths":[")" + path + R"("]})").body;
    std::smatch m;
    if (!std::regex_search(body, m, std::regex(R"re("id":"(\d+)")re"))) {
      // ASSERT macros need a void function, so this records a failure and returns an empty ID; the
      // test itself carries on.
      ADD_FAILURE() << "not registered: " << path << " " << body;
      return "";
    }
    return m[1];
  }

  // Leaves the modification time as it falls; a test that checks dates must call setFileTime
  // itself.
  std::string jpeg(const std::string& name, int width, int height) {
    std::string path = dir_.file(name);
    saveJpeg(photo(width, height), path);
    return path;
  }

  // Bytes 0, 1, ... 255, 0, ... : every range of it is recognisable.
  std::string counting(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    // The value at an offset is its remainder by 251: offset 250 holds 250, offset 251 holds 0
    // again, and offset 500 holds 249. A range that starts one byte off therefore differs from the
    // expected one.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    std::string path = dir_.file(name);
    writeBytes(path, bytes);
    // Must follow the write, which would set the time to now.
    setFileTime(path, kFileTime);
    return path;
  }

  // Both parts go into the URL as they are, so a caller that needs percent-escapes has to build
  // the path itself.
  HttpAnswer image(const std::string& id, const std::string& type, const Headers& headers = {}) {
    return get(port(), "/image/" + id + "/" + type, headers);
  }

  // Waits until the image's compression has ended well.
  void compress(const std::string& id, const std::string& path, const std::string& format = "") {
    auto ack =
        post(port(), "/compress", R"({"ids":[")" + id + R"("],"option":{"format":")" + format + R"("}})");
    // The acknowledgement says only that the batch was accepted. The job ends later, so the log
    // line below is what makes it right to ask for the result or the backup afterwards.
    ASSERT_TRUE(ack.body.starts_with(R"({"ack":true,"batch":)")) << ack.body;
    ASSERT_TRUE(server_->waitOut("[task] compress >>> " + path)) << server_->out();
  }

  TempDir dir_;
  std::unique_ptr<KivoServer> server_;
};

TEST_F(ImageDownload, OriginalIsTheRegisteredFile) {
  std::string path = jpeg("photo.jpg", 64, 48);
  setFileTime(path, kFileTime);
  std::string id = include(path);
  auto a = image(id, "original");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, readBytes(path));
  EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.header("Last-Modified"), kFileDate);
  // No tag is sent, which agrees with the rule cases further down: an If-Match with a concrete tag
  // fails, and If-Range works with the date.
  EXPECT_EQ(a.header("ETag"), "");
  EXPECT_TRUE(server_->waitOut("image: original " + id));
}

TEST_F(ImageDownload, RefusalsAreEmpty404sWithTheReasonInTheAccessLog) {
  std::string id = include(jpeg("photo.jpg", 32, 32));
  struct Case {
    std::string id, type, reason;
  } cases[] = {
      {"999", "original", "image not found"},           {"999", "thumbnail", "image not found"},
      {"nothing.png", "compressed", "image not found"}, {id, "compressed", "image not compressed"},
      {id, "Thumbnail", "unknown image type"},          {id, "backup", "unknown image type"},
  };
  // The cases cover an unknown ID, a known image without a result, and a wrong type. "Thumbnail"
  // with a capital is among the wrong types, so the type is matched by case.
  for (const Case& c : cases) {
    auto a = image(c.id, c.type);
    EXPECT_EQ(a.status, 404) << c.id << " " << c.type;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header("Content-Type"), "");
    // The client sees the same empty 404 for every case; the reason stands on a second log line
    // right after the request's own.
    EXPECT_TRUE(
        server_->waitOut("| GET     /image/" + c.id + "/" + c.type + "\nError #01: " + c.reason + "\n"))
        << c.id << " " << c.type;
  }
  EXPECT_TRUE(server_->waitOut("image: Thumbnail " + id));  // the type first, then the id
}

TEST_F(ImageDownload, ThumbnailIsMadeOnceAndThenServedFromTheCache) {
  std::string path = jpeg("wide.jpg", 400, 300);
  std::string id = include(path);
  auto first = image(id, "thumbnail");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "image/png");  // sniffed: the cache file has no extension
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  // The decoder takes a path, so the answer is first written to a file outside the cache folder.
  std::string copy = dir_.file("thumbnail-answer.png");
  writeBytes(copy, first.body);
  Decoded picture = decodeFully(copy);
  ASSERT_TRUE(picture.ok) << picture.error;
  EXPECT_EQ(picture.loader, "pngload");
  // 400x300 is scaled by 0.3 to 120x90, which keeps the 4:3 shape.
  EXPECT_EQ(picture.width, 120);
  EXPECT_EQ(picture.height, 90);
  // Exactly one file may be in the cache, byte for byte the answer just sent.
  EXPECT_EQ(folderContents(dir_.file("cache/thumbnail")), std::vector<std::string>{first.body});

  // The picture itself is gone now; only the cached thumbnail can answer.
  fs::remove(path);
  auto second = image(id, "thumbnail");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
}

TEST_F(ImageDownload, PlaceholderWhenNoThumbnailCanBeMadeAndANewTryNextTime) {
  std::string path = dir_.file("broken.png");
  // Registration must accept this file although its bytes are no picture; the failure is meant to
  // come when the thumbnail is made.
  writeBytes(path, "this is no picture");
  std::string id = include(path);
  auto a = image(id, "thumbnail");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "image/png");
  // A failed thumbnail is still answered with 200 and a real PNG, so only the bytes tell the
  // placeholder from a thumbnail.
  EXPECT_EQ(a.body, placeholderBytes());
  EXPECT_TRUE(server_->waitOut("thumbnail " + path + " "));

  savePng(photo(60, 30), path);  // repaired: the failure was not remembered
  auto b = image(id, "thumbnail");
  EXPECT_EQ(b.status, 200);
  EXPECT_NE(b.body, placeholderBytes());
  std::string copy = dir_.file("thumbnail-answer.png");
  writeBytes(copy, b.body);
  Decoded picture = decodeFully(copy);
  EXPECT_TRUE(picture.ok) << picture.error;
  // A picture narrower than 120 keeps its width and is not enlarged.
  EXPECT_EQ(picture.width, 60);
}

// One request to the same file with its expected answer. The status also decides which checks
// apply, so body is compared only for 200 and 206.
struct RuleCase {
  std::string name;
  Headers headers;
  int status;
  std::string body;          // "whole" stands for the whole file
  std::string contentRange;  // expected Content-Range, "" for none
};

TEST_F(ImageDownload, ConditionalAndRangeRequests) {
  // The table spells out this size in its Content-Range values, so the two must change together.
  constexpr size_t kSize = 1000;
  // The bytes are no PNG, so the image/png expected below has to come from the file name.
  std::string path = counting("short.png", kSize);
  std::string whole = readBytes(path);
  std::string id = include(path);
  // Range ends are inclusive: 0-99 is 100 bytes. A suffix of 10 starts at 1000 - 10 = 990, and an
  // end of 5000 is cut to 999. The ranges 0-599 and 100-699 ask for 600 + 600 = 1200 bytes, more
  // than the file, so the whole file is sent instead. An unreadable date or a foreign range unit
  // is ignored, while a malformed byte range gives 416. A failed If-Range drops the range and
  // answers 200.
  const RuleCase cases[] = {
      {"no condition", {}, 200, "whole", ""},
      {"modified since: equal", {{"If-Modified-Since", kFileDate}}, 304, "", ""},
      {"modified since: later", {{"If-Modified-Since", kDayAfter}}, 304, "", ""},
      {"modified since: older", {{"If-Modified-Since", kDayBefore}}, 200, "whole", ""},
      {"modified since: RFC 850 form",
       {{"If-Modified-Since", "Sunday, 13-Sep-20 12:26:40 GMT"}},
       304,
       "",
       ""},
      {"modified since: asctime form", {{"If-Modified-Since", "Sun Sep 13 12:26:40 2020"}}, 304, "", ""},
      {"modified since: no date", {{"If-Modified-Since", "yesterday"}}, 200, "whole", ""},
      {"unmodified since: older", {{"If-Unmodified-Since", kDayBefore}}, 412, "", ""},
      {"unmodified since: equal", {{"If-Unmodified-Since", kFileDate}}, 200, "whole", ""},
      {"match: a tag", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"match: any", {{"If-Match", "*"}}, 200, "whole", ""},
      {"match wins over unmodified since",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kDayBefore}},
       200,
       "whole",
       ""},
      {"none match: any", {{"If-None-Match", "*"}}, 304, "", ""},
      {"none match: a tag, modified since ignored",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kFileDate}},
       200,
       "whole",
       ""},
      {"range: first 100", {{"Range", "bytes=0-99"}}, 206, whole.substr(0, 100), "bytes 0-99/1000"},
      {"range: suffix", {{"Range", "bytes=-10"}}, 206, whole.substr(990), "bytes 990-999/1000"},
      {"range: open end", {{"Range", "bytes=995-"}}, 206, whole.substr(995), "bytes 995-999/1000"},
      {"range: end cut to the file",
       {{"Range", "bytes=990-5000"}},
       206,
       whole.substr(990),
       "bytes 990-999/1000"},
      {"range: past the end", {{"Range", "bytes=5000-6000"}}, 416, "", "bytes */1000"},
      {"range: malformed", {{"Range", "bytes=9-1"}}, 416, "", "bytes */1000"},
      {"range: longer than the file in sum", {{"Range", "bytes=0-599,100-699"}}, 200, "whole", ""},
      {"range: other unit", {{"Range", "pages=1-2"}}, 200, "whole", ""},
      {"if-range: the date",
       {{"Range", "bytes=0-9"}, {"If-Range", kFileDate}},
       206,
       whole.substr(0, 10),
       "bytes 0-9/1000"},
      {"if-range: another date", {{"Range", "bytes=0-9"}, {"If-Range", kDayBefore}}, 200, "whole", ""},
      {"if-range: a tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 200, "whole", ""},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = image(id, "original", c.headers);
    EXPECT_EQ(a.status, c.status);
    // Expected for every case, including 304, 412 and 416.
    EXPECT_EQ(a.header("Last-Modified"), kFileDate);
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.body, c.body == "whole" ? whole : c.body);
      EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
      EXPECT_EQ(a.header("Content-Type"), "image/png");
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    } else {
      // 304 and 412 must have an empty body, while 416 must carry some text; the wording is left
      // open and the table's empty body is not compared.
      EXPECT_EQ(a.body.empty(), c.status != 416) << a.body;
    }
  }
}

TEST_F(ImageDownload, SeveralRangesAreSentAsMultipartByteranges) {
  std::string path = counting("short.png", 1000);
  std::string whole = readBytes(path);
  std::string id = include(path);
  // The space after the comma must be accepted. The two ranges add up to 30 bytes, well below the
  // file's 1000, so they are not replaced by the whole file.
  auto a = image(id, "original", {{"Range", "bytes=0-9, 500-519"}});
  ASSERT_EQ(a.status, 206);
  std::string type = a.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind from position 0 can match only at the start, so this checks the prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  // The boundary is taken from the answer, since it cannot be known beforehand. The first
  // delimiter has no line break before it, each later one does, and the closing one ends in two
  // more dashes.
  std::string expected = "--" + boundary +
                         "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: image/png\r\n\r\n" +
                         whole.substr(0, 10) + "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 500-519/1000\r\nContent-Type: image/png\r\n\r\n" +
                         whole.substr(500, 20) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(a.body, expected);
  // The length counts delimiters and part headers too, not just the 30 bytes of file data.
  EXPECT_EQ(a.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_NE(image(id, "original", {{"Range", "bytes=0-9, 500-519"}}).header("Content-Type"), type);  // random
}

TEST_F(ImageDownload, FilesThatCannotBeOpenedGetPlainTextAnswers) {
  std::string gone = jpeg("gone.jpg", 16, 16), folder = jpeg("folder.jpg", 16, 16),
              fifo = jpeg("fifo.jpg", 16, 16), loop = jpeg("loop.jpg", 16, 16);
  // All four are registered while they are still ordinary JPEG files; what stands at each path is
  // swapped afterwards, so the failure arises when the file is served.
  std::string goneId = include(gone), folderId = include(folder), fifoId = include(fifo),
              loopId = include(loop);
  fs::remove(gone);
  fs::remove(folder);
  fs::create_directory(folder);
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // opening it must not wait for a writer
  fs::remove(loop);
  // A link to itself can never be resolved: opening it fails with ELOOP, which is neither
  // "missing" nor "forbidden" and so ends as a 500.
  fs::create_symlink(loop, loop);
  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {goneId, 404, "404 page not found\n"},
      // what stands at the path now is no file to serve: the same as a missing one
      {folderId, 404, "404 page not found\n"},
      {fifoId, 404, "404 page not found\n"},
      {loopId, 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    auto a = image(c.id, "original");
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ImageDownload, UnreadableFilesAreForbidden) {
  std::vector<std::string> ids;
  // A write-only kernel setting cannot be read even by root.
  const std::string writeOnly = "/proc/sys/vm/drop_caches";
  // The access check confirms that this user really cannot read the setting; otherwise the case is
  // left out.
  if (fs::exists(writeOnly) && ::access(writeOnly.c_str(), R_OK) != 0) {
    std::string path = jpeg("setting.jpg", 16, 16);
    // Registered as a readable picture first, then replaced by a link to the setting under the
    // same path.
    ids.push_back(include(path));
    fs::remove(path);
    fs::create_symlink(writeOnly, path);
  }
  if (::geteuid() != 0) {  // root reads a file whatever its permission bits
    std::string path = jpeg("locked.jpg", 16, 16);
    ids.push_back(include(path));
    fs::permissions(path, fs::perms::none);
  }
  // As root and without such a setting there is nothing to try, so the test is skipped rather than
  // passing without a check.
  if (ids.empty()) GTEST_SKIP() << "no file here is unreadable to this user";
  for (const std::string& id : ids) {
    auto a = image(id, "original");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "403 Forbidden\n");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
}

// A segment never holds a slash, so only a registered path without one can serve as the id.
TEST_F(ImageDownload, IdMayBeARegisteredPathWithoutSlashes) {
  std::string path = jpeg("here.jpg", 16, 16);
  // The server from SetUp has to go first, as its working folder was fixed when it started.
  server_.reset();
  {
    // Needed just around the start: the child process inherits the working folder, and the test
    // returns to its own when the scope ends.
    ScopedCwd inDir(dir_.path());  // the server finds relative paths from its working folder
    start();
  }
  include("here.jpg");
  auto byName = image("here.jpg", "original");
  EXPECT_EQ(byName.status, 200);
  EXPECT_EQ(byName.body, readBytes(path));

  // The absolute path is registered too, so the 404 below cannot be put down to an unknown image.
  include(path);
  auto escaped = get(port(), "/image/" + std::regex_replace(path, std::regex("/"), "%2F") + "/original");
  // This body has no newline at its end, unlike the "404 page not found" sent for a missing file,
  // which shows that a different part of the server answered.
  EXPECT_EQ(escaped.status, 404);
  EXPECT_EQ(escaped.body, "404 page not found");  // no route: the decoded slashes split the segment
}

TEST_F(ImageDownload, CompressedInPlaceServesResultAndBackupWithSniffedTypes) {
  std::string path = jpeg("photo.jpg", 300, 200);
  // Has to be read before compressing, which overwrites the file at this path.
  std::string before = readBytes(path);
  std::string id = include(path);
  compress(id, path);
  auto compressed = image(id, "compressed");
  EXPECT_EQ(compressed.status, 200);
  // With an empty format the result takes the source's place, so the path now holds the compressed
  // bytes.
  EXPECT_EQ(compressed.body, readBytes(path));
  EXPECT_LT(compressed.body.size(), before.size());
  EXPECT_EQ(compressed.header("Content-Type"), "image/jpeg");
  auto original = image(id, "original");
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(original.body, before);                          // the backup copy
  EXPECT_EQ(original.header("Content-Type"), "image/jpeg");  // sniffed: a backup has no extension
  auto thumbnail = image(id, "thumbnail");
  EXPECT_EQ(thumbnail.status, 200);
  EXPECT_NE(thumbnail.body, placeholderBytes());
}

TEST_F(ImageDownload, WebpResultAndPngBackup) {
  std::string path = dir_.file("drawing.png");
  savePng(photo(200, 150), path);
  std::string before = readBytes(path);
  std::string id = include(path);
  compress(id, path, "webp_lossy");
  auto compressed = image(id, "compressed");
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.header("Content-Type"), "image/webp");
  // The converted result stands beside the source under the full name plus ".webp", here
  // drawing.png.webp.
  EXPECT_EQ(compressed.body, readBytes(path + ".webp"));
  auto original = image(id, "original");
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(original.header("Content-Type"), "image/png");
  // The original is still served byte for byte after the conversion, under its own type and not
  // the result's.
  EXPECT_EQ(original.body, before);
}

}  // namespace
