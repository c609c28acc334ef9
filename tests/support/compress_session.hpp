// A kivo server for the compression tests: registers files, asks for compressions and restores
// over HTTP, and waits for the outcome lines of the compression jobs on its standard output.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "support/build_paths.hpp"
#include "support/kivo_server.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {

class CompressSession {
 public:
  // A server with the given tool folder (the real tools by default), cache folder (a fresh one
  // under the session's folder by default) and further options.
  explicit CompressSession(std::string binDir = toolsDir(), std::string cacheDir = "",
                           std::vector<std::string> moreArgs = {});

  KivoServer& server() { return *server_; }
  int port() const { return server_->port(); }
  const TempDir& dir() const { return dir_; }
  const std::string& cacheDir() const { return cacheDir_; }

  // POST /include of one path; the IDs it registered, in its order.
  std::vector<std::string> include(const std::string& path);
  // POST /compress; expects {"ack":true,"batch":…}. optionJson is the "option" value, e.g.
  // R"({"outputDir":"/x","format":"webp_lossy"})".
  void compress(const std::vector<std::string>& ids, const std::string& optionJson = "{}");
  // POST /restore; expects {"success":true}, then waits until every image that was compressed
  // is restored or its restore refused (a restore that met a running job is done when it ends).
  void restore(const std::vector<std::string>& ids);
  // The summary of one image as GET /images lists it; nothing when it is not listed.
  std::optional<boost::json::object> summary(const std::string& id);
  // "compressedSize" of the listed image, or nothing when the key is absent.
  std::optional<int64_t> compressedSize(const std::string& id);

  // Waits for the nth outcome line ("[task] compress >>> path size" or "!!! path error") of the
  // image and returns the marker and what follows the path (">>> 16967", "!!! COMPRESS_LARGER",
  // ...); "<timeout>" when it did not come.
  std::string outcome(const std::string& path, size_t nth = 1);
  bool succeeded(const std::string& path, size_t nth = 1);
  // How many "[task] compress ... path" lines there are so far.
  size_t started(const std::string& path);
  // How many "[task] restore !!! path …" lines (refused restores) there are so far.
  size_t restoreRefusals(const std::string& path);

  // The backup file an image compressed in place would have.
  std::string backupOf(const std::string& path) const;

 private:
  TempDir dir_;
  std::string cacheDir_;
  std::unique_ptr<KivoServer> server_;
};

// The "option" of a compression into the folder dir: {"outputDir":"<dir>"}.
std::string outputDirOption(const std::string& dir);

// lstat of the path; a failure is a test failure.
struct stat statOf(const std::string& path);
// The permission bits of the path, with set-id and sticky bits.
mode_t modeOf(const std::string& path);

// Names in a folder, hidden ones included.
std::set<std::string> listFolder(const std::string& dir);

// Polls the condition until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fake tool script that does nothing until the file `go` exists (at most 60 s), having first
// created `started`.
std::string waitForFileScript(const std::string& started, const std::string& go);

}  // namespace kivo::testing
