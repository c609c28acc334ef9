#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/util/grep_images.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using FoundMap = std::map<std::string, int64_t>;

// The scan's result as a map, after checking that it came in byte order without repeats.
FoundMap GrepImages(const std::vector<std::string>& paths) {
  auto found = kivo::util::GrepImages(paths);
  for (size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i - 1].first, found[i].first);
  return FoundMap(found.begin(), found.end());
}

namespace {

class GrepImagesTest : public ::testing::Test {
 protected:
  // A test may lock folders; they are opened again so that the folder can be removed.
  void TearDown() override {
    for (auto& p : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied))
      if (p.is_directory() && !p.is_symlink())
        fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
  }
  std::string file(const std::string& rel, size_t size = 3) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p.string();
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  std::vector<std::string> keys(const std::map<std::string, int64_t>& m) {
    std::vector<std::string> out;
    for (auto& [k, v] : m) out.push_back(k.substr(root_.string().size()));
    return out;
  }
  kivo::testing::TempDir dir_;
  fs::path root_{dir_.path()};
};

}  // namespace

TEST_F(GrepImagesTest, SuffixesCaseAndOrder) {
  file("p/B.png");
  file("p/a.png", 7);
  file("p/ab.png");
  file("p/A.PNG");
  file("p/b.JpEg");
  file("p/.png");
  file("p/c.gif");
  file("p/d.jpg");
  file("p/e.webp");
  file("p/f.bmp");
  file("p/g.tiff");
  file("p/png");
  file("p/x.png/inner.png");  // a folder named like an image is scanned, not registered
  file("p/a/in.gif");         // walked before a.png, listed after it
  auto found = GrepImages({path("p")});
  EXPECT_EQ(keys(found), (std::vector<std::string>{"/p/.png", "/p/A.PNG", "/p/B.png", "/p/a.png",
                                                   "/p/a/in.gif", "/p/ab.png", "/p/b.JpEg", "/p/c.gif",
                                                   "/p/d.jpg", "/p/x.png/inner.png"}));
  EXPECT_EQ(found.at(path("p/a.png")), 7);
}

TEST_F(GrepImagesTest, RootsKeepTheirFormFoldersAreCleaned) {
  file("p/a.png");
  auto slash = GrepImages({path("p") + "/"});
  auto plain = GrepImages({path("p")});
  EXPECT_EQ(slash, plain);
  auto doubled = GrepImages({root_.string() + "/p//a.png"});
  ASSERT_EQ(doubled.size(), 1u);
  EXPECT_EQ(doubled.begin()->first, root_.string() + "/p//a.png");
  auto dotted = GrepImages({root_.string() + "/p/./"});
  EXPECT_EQ(dotted.begin()->first, path("p/a.png"));
}

TEST_F(GrepImagesTest, NothingForMissingEmptyOrNonImagePaths) {
  file("p/a.webp");
  EXPECT_TRUE(GrepImages({"", path("missing"), path("p/a.webp")}).empty());
}

TEST_F(GrepImagesTest, LinksAreNeverFollowed) {
  file("other/hidden.png");
  file("p/a.png");
  fs::create_directory_symlink(path("other"), path("p/link"));
  fs::create_symlink(path("other/hidden.png"), path("p/z.png"));
  auto found = GrepImages({path("p")});
  EXPECT_EQ(keys(found), (std::vector<std::string>{"/p/a.png", "/p/z.png"}));
  // A linked image is measured as the file it leads to, which is what its job compresses.
  EXPECT_EQ(found.at(path("p/z.png")), static_cast<int64_t>(fs::file_size(path("other/hidden.png"))));
  EXPECT_TRUE(GrepImages({path("p/link")}).empty());  // a linked folder as root is a non-image candidate
}

TEST_F(GrepImagesTest, SameFileFoundTwiceKeepsOneEntry) {
  file("p/a.png");
  EXPECT_EQ(GrepImages({path("p"), path("p/a.png"), path("p")}).size(), 1u);
}

// The scan as an unprivileged user sees it: root reads every folder, so a root test process runs
// the scan in a child that gives up its privileges first.
std::vector<std::string> scanAsUnprivileged(const std::vector<std::string>& roots, const fs::path& base) {
  if (::geteuid() != 0) {
    std::vector<std::string> out;
    for (auto& [p, size] : GrepImages(roots)) out.push_back(p.substr(base.string().size()));
    return out;
  }
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string text;
    for (auto& [p, size] : kivo::util::GrepImages(roots)) text += p.substr(base.string().size()) + "\n";
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

TEST_F(GrepImagesTest, WalkOfARootStopsAtAnUnreadableFolder) {
  // enough folders before and after the locked one for helper threads to be walking them too
  for (int i = 0; i < 40; ++i) file("p/d" + std::to_string(10 + i) + "/x.png");
  file("p/a.png");
  file("p/d30a/locked.png");
  file("q/b.png");
  for (fs::path p = root_; p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  for (auto& e : fs::recursive_directory_iterator(root_))
    fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(path("p/d30a"), fs::perms::none);
  std::vector<std::string> expected{"/p/a.png"};
  for (int i = 10; i <= 30; ++i) expected.push_back("/p/d" + std::to_string(i) + "/x.png");
  expected.push_back("/q/b.png");  // the next root is walked all the same
  EXPECT_EQ(scanAsUnprivileged({path("p"), path("q")}, root_), expected);
}
