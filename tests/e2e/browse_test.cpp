// GET /browse through the real binary: what the page's path field is offered, the JSON errors for
// folders that cannot be listed, and the same Host and Origin rules as every other route.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

void writeSized(const std::string& path, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  const std::string bytes(size, 'x');
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Percent-encodes every byte but unreserved ones, as a browser's encodeURIComponent does.
std::string encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A folder of every kind of entry, and a server that runs as a user who cannot read "locked" (when
// the tests run as root, the server runs as nobody, since root reads every folder).
class Browse : public ::testing::Test {
 protected:
  Browse() {
    fs::permissions(dir.path(), fs::perms::all);  // the server's user may be another one
    root = dir.file("photos");
    for (const char* folder : {"photos", "photos/b-trips", "photos/A-family", "photos/.cache", "photos/a b&c",
                               "photos/locked", "home"})
      fs::create_directory(dir.file(folder));
    for (const char* folder : {"photos", "photos/b-trips", "photos/A-family", "photos/a b&c", "home"})
      fs::permissions(dir.file(folder), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.file("photos/locked"), fs::perms::none);
    writeSized(root + "/z.png", 3);
    writeSized(root + "/b.JPG", 5);
    writeSized(root + "/m.gif", 7);
    writeSized(root + "/.secret.png", 1);
    writeSized(root + "/notes.txt", 9);
    writeSized(root + "/bad\xff.png", 2);  // not UTF-8: no JSON request could name it again
    writeSized(root + "/a b&c/inside.jpeg", 4);
    fs::create_symlink(root + "/b-trips", root + "/linked");       // a linked folder can be entered
    fs::create_symlink(root + "/z.png", root + "/alias.jpeg");     // measured as what it leads to
    fs::create_symlink(root + "/gone.png", root + "/broken.png");  // leads nowhere: left out
    ::mkfifo((root + "/pipe.png").c_str(), 0644);                  // not a regular file: left out
    fs::create_directory(dir.file("cache"));
    std::vector<std::string> launcher, args = KivoServer::defaultArgs(dir.file("cache"));
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(dir.file("cache").c_str(), 65534, 65534), 0);  // the server's own cache folder
      launcher = unprivilegedLauncher(65534, 4096);
      args.insert(args.end(), {"-allowUser", "root"});  // the test talks to it as root
    }
    server = std::make_unique<KivoServer>(args, std::vector<std::string>{"HOME=" + dir.file("home")}, true,
                                          launcher);
  }

  HttpAnswer browse(const std::string& query, const Headers& headers = {}) {
    return get(server->port(), "/browse" + query, headers);
  }

  TempDir dir;
  std::string root;
  std::unique_ptr<KivoServer> server;
};

TEST_F(Browse, ListsFoldersFirstThenImagesByNameWithoutHiddenEntries) {
  struct Case {
    std::string query;
    std::string entries;
  };
  const std::string folders =
      R"({"kind":"folder","name":"a b\u0026c"},{"kind":"folder","name":"A-family"},{"kind":"folder","name":"b-trips"},)"
      R"({"kind":"folder","name":"linked"},{"kind":"folder","name":"locked"},)";
  const std::string images =
      R"({"kind":"image","name":"alias.jpeg","size":3},{"kind":"image","name":"b.JPG","size":5},)"
      R"({"kind":"image","name":"m.gif","size":7},{"kind":"image","name":"z.png","size":3})";
  const Case cases[] = {
      {"?path=" + encoded(root), folders + images},
      {"?path=" + encoded(root + "//./"), folders + images},  // cleaned
      {"?path=" + encoded(root) + "&hidden=0", folders + images},
      {"?path=" + encoded(root) + "&hidden=1", R"({"kind":"folder","name":".cache"},)" + folders +
                                                   R"({"kind":"image","name":".secret.png","size":1},)" +
                                                   images},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer answer = browse(c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, R"({"entries":[)" + c.entries + R"(],"path":")" + root + R"("})");
  }
  // A name with a space and "&" is sent back as the page would send it, and leads into the folder.
  EXPECT_EQ(
      browse("?path=" + encoded(root + "/a b&c")).body,
      R"({"entries":[{"kind":"image","name":"inside.jpeg","size":4}],"path":")" + root + R"(/a b\u0026c"})");
  // Without a path: the home folder of the server's user.
  EXPECT_EQ(browse("").body, R"({"entries":[],"path":")" + dir.file("home") + R"("})");
}

TEST_F(Browse, AFolderThatCannotBeListedIsAClearJsonError) {
  struct Case {
    std::string what, path;
    int status;
    std::string error, reason, answeredPath;
  };
  const Case cases[] = {
      {"missing", root + "/nowhere", 404, "not_found", "no such folder", root + "/nowhere"},
      {"unreadable", root + "/locked", 403, "not_readable", "the folder cannot be read", root + "/locked"},
      {"a file", root + "/z.png", 400, "not_a_folder", "not a folder", root + "/z.png"},
      {"a file's child", root + "/z.png/x", 400, "not_a_folder", "not a folder", root + "/z.png/x"},
      {"not UTF-8", root + "/bad\xff", 400, "bad_path", "the path is not valid UTF-8", ""},
      {"overlong UTF-8 slash", root + "/\xc0\xaf", 400, "bad_path", "the path is not valid UTF-8", ""},
      {"a NUL byte", root + std::string("\0/etc", 5), 400, "bad_path", "the path holds a NUL byte", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer answer = browse("?path=" + encoded(c.path));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"(","path":")" + c.answeredPath + R"(","reason":")" +
                               c.reason + R"("})");
  }
  // The reason is in the access log too.
  EXPECT_TRUE(server->waitOut("no such folder"));
}

TEST_F(Browse, ObeysTheHostAndOriginRulesOfEveryRoute) {
  struct Case {
    std::string what;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"the page itself", {{"Origin", "http://127.0.0.1:" + std::to_string(server->port())}}, 200},
      {"another site", {{"Origin", "http://evil.example"}}, 403},
      {"a page without origin", {{"Origin", "null"}}, 403},
      {"a name rebound to loopback", {{"Host", "evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer answer = browse("?path=" + encoded(root), c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "");  // nothing of the folder is given away
    }
  }
}

}  // namespace
}  // namespace kivo::testing
