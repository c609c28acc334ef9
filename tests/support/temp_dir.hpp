// A private folder for one test, removed with everything in it when the test is done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::testing {

class TempDir {
 public:
  TempDir();  // under $TMPDIR or /tmp, with symbolic links resolved
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Moves the process to another working folder for one scope and always moves it back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& to);
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd();

 private:
  std::filesystem::path saved_;
};

// Test-side file helpers; they throw std::runtime_error rather than report, since a failing
// set-up is no finding about the code under test.
void writeBytes(const std::string& path, std::string_view bytes, mode_t mode = 0644);
std::string readBytes(const std::string& path);
bool fileExists(const std::string& path);
// What /proc/<pid>/<name> holds, or nothing once the process has ended: it may end between the
// open and the read, which then fails with ESRCH.
std::string readProcessFile(pid_t pid, const std::string& name);
// Runs SQL statements on an SQLite database file (a journal put into the state a crash leaves).
void runSql(const std::string& file, const std::string& sqlText);

}  // namespace kivo::testing
