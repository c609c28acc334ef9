// The program as `cmake --install` lays it out under a prefix: the installed binary, started with
// nothing but a port and a cache folder, finds the tool folder beside itself and compresses.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/log_capture.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the binary the launcher is given (argument 2) from the folder in argument 1, in place of
// the build's own binary that KivoServer appends.
std::vector<std::string> runFrom(const std::string& folder, const std::string& binary) {
  return {"/bin/sh", "-c", R"(cd "$0" && program=$1 && shift 2 && exec "$program" "$@")", folder, binary};
}

TEST(Install, TheInstalledProgramFindsItsToolsBesideItselfAndCompresses) {
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  ChildProcess install({cmakeCommand(), "--install", buildDir(), "--prefix", prefix});
  ASSERT_EQ(install.waitExit(120s), 0) << install.out();

  const std::string tools = prefix + "/lib/kivo/tools";
  for (const char* tool : {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp",
                           "jpegtran", "optipng", "strip-meta"})
    EXPECT_EQ(::access((tools + "/" + tool).c_str(), X_OK), 0) << tool;
  EXPECT_EQ(::access((prefix + "/lib/kivo/kivo-check").c_str(), X_OK), 0);
  EXPECT_TRUE(fileExists(prefix + "/share/doc/kivo/README.md"));
  const std::string unit = readBytes(prefix + "/lib/systemd/user/kivo.service");
  EXPECT_NE(unit.find("ExecStart=" + prefix + "/bin/kivo\n"), std::string::npos) << unit;

  // A working folder without a "src" folder, and no workspace variable.
  const std::string elsewhere = dir.file("elsewhere");
  fs::create_directories(elsewhere);
  const std::string picture = elsewhere + "/photo.jpg";
  saveJpeg(photo(320, 240), picture, 95);
  const auto before = fs::file_size(picture);

  KivoServer server({"-port", "0", "-cacheDir", dir.file("cache")}, {"KIVO_WORKSPACE="}, true,
                    runFrom(elsewhere, prefix + "/bin/kivo"));
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(server.waitOut("port=0"));
  EXPECT_NE(server.out().find("BinDir:\"" + tools + "\""), std::string::npos) << server.out();
  // Its JPEG checker is found in the installed layout too.
  EXPECT_EQ(server.out().find("kivo-check is not beside the server"), std::string::npos) << server.out();

  ASSERT_EQ(post(server.port(), "/include", R"({"paths":["photo.jpg"]})").status, 200);
  ASSERT_EQ(post(server.port(), "/compress", "{}").status, 200);
  ASSERT_TRUE(server.waitOut("[task] compress >>> photo.jpg", 60s)) << withoutColours(server.out());
  EXPECT_LT(fs::file_size(picture), before);
  EXPECT_EQ(decodeFully(picture).loader, "jpegload");
}

}  // namespace
}  // namespace kivo::testing
