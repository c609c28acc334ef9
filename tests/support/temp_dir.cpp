/*
 * Gives each test a folder of its own, a scoped change of working folder, and small helpers for
 * files, process information and SQL. Failed set-up throws, while the destructors and the two
 * queries, fileExists and readProcessFile, report nothing.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace kivo::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer with a closing NUL.
  // The pattern itself stays unchanged for the error message.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = std::filesystem::canonical(name.data()).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedCwd::ScopedCwd(const std::string& to) : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(to);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;  // the folder we came from is not ours to lose; nothing to do if it went
  std::filesystem::current_path(saved_, ignored);
}

void writeBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream in a failed state, and flushing brings out errors
    // still held in its buffer, so one check covers all three.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  // The umask limits the mode of a new file and an existing file keeps its old one, so the mode is
  // set explicitly.
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readProcessFile(pid_t pid, const std::string& name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return got < 0 ? std::string() : text;
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

void runSql(const std::string& file, const std::string& sqlText) {
  sqlite3* db = nullptr;
  const bool opened = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  const bool ran = opened && sqlite3_exec(db, sqlText.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // The message belongs to the handle, so it is copied before the close. A failed open normally
  // still yields a handle, which needs closing too.
  const std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_close(db);
  if (!ran) throw std::runtime_error("SQL on " + file + ": " + why);
}

}  // namespace kivo::testing
