// What a start deletes of the scratch names a dead server left on record: only what can be the
// server's own, never through a link, never another's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/temp_file.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(LeftScratch, OnlyTheServersOwnScratchIsDeleted) {
  struct Case {
    std::string name;
    std::string entry;                             // the recorded name, in the folder
    std::function<void(const std::string&)> make;  // what stands at it
    bool deleted;
  };
  auto privateFolder = [](mode_t mode) {
    return [mode](const std::string& path) {
      ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      writeBytes(path + "/out", "half a result");
      fs::create_directories(path + "/tool/made");
      writeBytes(path + "/tool/made/x", "");
    };
  };
  const std::vector<Case> cases{
      {"a private folder of the server's", ".kivo-Ab3dEf9hIj2L.tmp", privateFolder(0700), true},
      {"a scratch file", ".kivo-Ab3dEf.tmp", [](const std::string& path) { writeBytes(path, "x", 0600); },
       true},
      {"a folder others may enter", ".kivo-Ab3dEf9hIj2L.tmp", privateFolder(0755), false},
      {"a name of another form", ".kivo-Ab3-Ef9hIj2L.tmp", privateFolder(0700), false},
      {"a name of another form", "photo.png", [](const std::string& path) { writeBytes(path, "x"); }, false},
      {"a link to a folder", ".kivo-Ab3dEf9hIj2L.tmp",
       [](const std::string& path) {
         fs::create_directory_symlink(fs::path(path).parent_path() / "target", path);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.entry);
    TempDir dir;
    fs::create_directories(dir.file("target"));
    writeBytes(dir.file("target/keep"), "the user's");
    const std::string path = dir.file(c.entry);
    c.make(path);
    // What a tool made from the name beside it goes with a scratch of the server's.
    writeBytes(path + ".tmp123", "advpng's");
    util::deleteLeftScratch(path);
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st) != 0, c.deleted);
    EXPECT_EQ(!fs::exists(path + ".tmp123"), c.deleted);
    EXPECT_EQ(readBytes(dir.file("target/keep")), "the user's");
  }
}

}  // namespace
}  // namespace kivo::testing
