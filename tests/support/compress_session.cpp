/*
 * Drives a kivo server over HTTP and judges its work from two sources: the JSON it answers and the
 * task lines in its output. Requests return before the jobs they start have finished, so outcome
 * and restore poll through eventually until the log or the image listing shows the result. Images
 * are addressed by ID in requests but by path in the log, and summary links the two. Mismatches
 * are recorded with EXPECT, so a helper carries on after a failed check.
 */
#include "support/compress_session.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app/task/cache_names.hpp"
#include "support/fake_tools.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace kivo::testing {
namespace {

namespace json = boost::json;

// How often the server's output, colours aside, holds needle.
size_t linesWith(const std::string& out, const std::string& needle) {
  const std::string text = withoutColours(out);
  size_t count = 0;
  // Steps on by one character, so this counts occurrences, overlapping ones too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Serializing a JSON string adds the quotes and escapes, so a path containing a quote or backslash
// can be spliced into the hand-built request bodies.
std::string quoteJson(const std::string& s) { return json::serialize(json::value(s)); }

std::string idsJson(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const std::string& id : ids) {
    if (out.size() > 1) out += ',';
    out += quoteJson(id);
  }
  return out + "]";
}

// The outcome lines of one path, in order, each as "<marker> <rest>".
std::vector<std::string> outcomeLines(const std::string& log, const std::string& path) {
  std::vector<std::string> found;
  const std::string text = withoutColours(log);
  for (size_t at = 0; (at = text.find("[task] compress ", at)) != std::string::npos;) {
    // 16 is the length of "[task] compress ", which leaves at on the marker.
    at += 16;
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // On a last line without a newline, end is npos: the substring takes the rest of the text and
    // the next find ends the loop.
    at = end;
    // Skips the "..." lines that report a start. It also ensures at least four characters, so the
    // compare at position 4 cannot throw.
    if (line.rfind(">>> ", 0) != 0 && line.rfind("!!! ", 0) != 0) continue;
    // The space after the path is part of the match, so "/x/a.jp" does not pick up "/x/a.jpg". For
    // "/x/a.jpg", the line ">>> /x/a.jpg 16967" becomes ">>> 16967".
    if (line.compare(4, path.size() + 1, path + " ") != 0) continue;
    found.push_back(line.substr(0, 4) + line.substr(4 + path.size() + 1));
  }
  return found;
}

}  // namespace

// The default cache folder is built from dir_, which must therefore stay declared before cacheDir_
// in the class.
CompressSession::CompressSession(std::string binDir, std::string cacheDir, std::vector<std::string> moreArgs)
    : cacheDir_(cacheDir.empty() ? dir_.file("cache") : std::move(cacheDir)) {
  std::vector<std::string> args{"-port", "0", "-cacheDir", cacheDir_, "-binDir", binDir};
  args.insert(args.end(), moreArgs.begin(), moreArgs.end());
  server_ = std::make_unique<KivoServer>(std::move(args));
}

std::vector<std::string> CompressSession::include(const std::string& path) {
  HttpAnswer answer = post(port(), "/include", R"({"paths":[)" + quoteJson(path) + "]}");
  EXPECT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> ids;
  const json::value files = json::parse(answer.body);
  for (const auto& file : files.at("files").as_array()) ids.emplace_back(file.at("id").as_string());
  return ids;
}

void CompressSession::compress(const std::vector<std::string>& ids, const std::string& optionJson) {
  HttpAnswer answer =
      post(port(), "/compress", R"({"ids":)" + idsJson(ids) + R"(,"option":)" + optionJson + "}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.starts_with(R"({"ack":true,"batch":)")) << answer.body;
}

void CompressSession::restore(const std::vector<std::string>& ids) {
  // A job that has logged its outcome may not have ended yet, and a restore of its image is then
  // answered at once and done when it ends: wait until each image compressed now is restored or
  // its restore refused.
  struct Pending {
    std::string id, path;
    size_t refusals;
  };
  std::vector<Pending> pending;
  for (const std::string& id : ids)
    if (std::optional<json::object> file = summary(id); file && file->contains("compressedSize")) {
      const std::string path(file->at("path").as_string());
      // The refusals so far are counted before the request is sent. Counted afterwards, a quick
      // refusal would already be in the baseline and the wait below would miss it.
      pending.push_back({id, path, restoreRefusals(path)});
    }
  HttpAnswer answer = post(port(), "/restore", R"({"ids":)" + idsJson(ids) + "}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success":true})");
  for (const Pending& image : pending)
    EXPECT_TRUE(eventually([&] {
      // An image counts as restored when its listing has no compressedSize, and also when it is no
      // longer listed.
      return !compressedSize(image.id) || restoreRefusals(image.path) > image.refusals;
    })) << "image "
        << image.id << " neither restored nor refused";
}

size_t CompressSession::restoreRefusals(const std::string& path) {
  return linesWith(server_->out(), "[task] restore !!! " + path + " ");
}

std::optional<json::object> CompressSession::summary(const std::string& id) {
  json::value listing = json::parse(get(port(), "/images").body);
  for (const auto& file : listing.at("files").as_array())
    if (file.at("id").as_string() == id) return file.as_object();
  return std::nullopt;
}

std::optional<int64_t> CompressSession::compressedSize(const std::string& id) {
  std::optional<json::object> file = summary(id);
  if (!file || !file->contains("compressedSize")) return std::nullopt;
  return file->at("compressedSize").to_number<int64_t>();
}

// nth counts from 1, so 2 returns lines[1]. Each round parses the whole output again, and the last
// parse decides between a line and "<timeout>" once the default limit of eventually, 20 seconds,
// has passed.
std::string CompressSession::outcome(const std::string& path, size_t nth) {
  std::vector<std::string> lines;
  eventually([&] {
    lines = outcomeLines(server_->out(), path);
    if (lines.size() >= nth) return true;
    server_->waitOut(path + " ", std::chrono::milliseconds(200));
    return false;
  });
  return lines.size() >= nth ? lines[nth - 1] : "<timeout>";
}

bool CompressSession::succeeded(const std::string& path, size_t nth) {
  return outcome(path, nth).rfind(">>> ", 0) == 0;
}

size_t CompressSession::started(const std::string& path) {
  // The newline makes the path match to its end, so "/x/a" does not count the starts of
  // "/x/a.jpg".
  return linesWith(server_->out(), "[task] compress ... " + path + "\n");
}

std::string CompressSession::backupOf(const std::string& path) const {
  return cacheDir_ + "/backup/" + task::cacheName(path);
}

std::string outputDirOption(const std::string& dir) { return R"({"outputDir":)" + quoteJson(dir) + "}"; }

struct stat statOf(const std::string& path) {
  // Zeroed first, so a failed lstat returns an all-zero struct besides failing the test. A
  // symbolic link is described itself, not its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask removes the file type: 0100644 becomes 0644.
mode_t modeOf(const std::string& path) { return statOf(path).st_mode & 07777; }

std::set<std::string> listFolder(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout,
  // and once more after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling with a deadline
  }
  return true;
}

std::string waitForFileScript(const std::string& started, const std::string& go) {
  // 1200 rounds of 0.05 s make the 60 s limit, so the script ends by itself when a test stops
  // without creating go.
  return "touch " + shellQuote(started) +
         "\n"
         "i=0; while [ ! -e " +
         shellQuote(go) + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";
}

}  // namespace kivo::testing
