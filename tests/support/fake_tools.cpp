/*
 * Builds shell scripts that pose as image tools and reads back how they were called. Each
 * installed script appends a record to a hidden file beside it, then runs its custom lines, prints
 * its texts and exits with the chosen code; recordedCalls parses that file. The picture helpers
 * lean on the built tools instead, so that their results are real images.
 */
#include "support/fake_tools.hpp"

#include <sys/wait.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/build_paths.hpp"
#include "support/pictures.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

// The writer and the reader of the records both get the file name here, so they cannot drift
// apart.
std::string recordPath(const std::string& dir, const std::string& name) {
  return dir + "/." + name + ".calls";
}

// Each call is a block: the working directory, the argument count, then one argument per line.
std::string recorder(const std::string& recordFile) {
  // One write per record, so that tools running at the same time never interleave their lines;
  // the final "." keeps the command substitution from eating the newline of an empty argument.
  return "kivo_record=$(pwd -P; echo $(($# + 1)); printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' "
         "\"$a\"; "
         "done; echo .); printf '%s' \"${kivo_record%.}\" >> " +
         shellQuote(recordFile) + "\n";
}

}  // namespace

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void installFakeTool(const std::string& dir, const std::string& name, const FakeTool& tool) {
  std::string script = "#!/bin/sh\n";
  // Recording comes first, so a call is on file even when the custom lines exit or kill the shell.
  script += recorder(recordPath(dir, name));
  script += tool.script + "\n";
  if (!tool.out.empty()) script += "printf '%s' " + shellQuote(tool.out) + "\n";
  if (!tool.err.empty()) script += "printf '%s' " + shellQuote(tool.err) + " >&2\n";
  script += fmt::format("exit {}\n", tool.exitCode);
  writeBytes(dir + "/" + name, script, 0755);
}

void installShellTool(const std::string& dir, const std::string& name) {
  std::filesystem::create_symlink("/bin/sh", dir + "/" + name);
}

std::vector<RecordedCall> recordedCalls(const std::string& dir, const std::string& name) {
  std::vector<RecordedCall> calls;
  if (!fileExists(recordPath(dir, name))) return calls;
  std::string text = readBytes(recordPath(dir, name));
  // A tool may be writing its record right now: only whole lines and whole records count.
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  for (size_t i = 0; i + 1 < lines.size();) {
    const std::string& countLine = lines[i + 1];
    if (countLine.empty() || countLine.find_first_not_of("0123456789") != std::string::npos) break;
    size_t count = std::stoul(countLine);
    // With the lines "/tmp", "2", "/t/tool", "a.jpg", count is 2 and the record needs 4 lines,
    // which are there. With the last one still unwritten, the record is left for a later call.
    if (i + 2 + count > lines.size()) break;
    RecordedCall call{lines[i], {}};
    call.argv.assign(lines.begin() + static_cast<long>(i + 2),
                     lines.begin() + static_cast<long>(i + 2 + count));
    calls.push_back(std::move(call));
    i += 2 + count;
  }
  return calls;
}

std::string smallerJpegScript() {
  // The loop runs over all arguments and leaves the last one in $last.
  return "for a; do last=$a; done\n" + shellQuote(toolsDir() + "/cjpeg-mod") + " -quality 5 \"$last\"";
}

// Must use the same tool and quality as smallerJpegScript, or tests comparing the two would
// differ.
std::string smallerJpegOf(const std::string& path) {
  return runBuiltTool("cjpeg-mod", {"-quality", "5", path}).out;
}

std::string smallWebpScript() {
  // In "-o OUTPUT -- SOURCE", $2 is the output and $4 the source.
  return shellQuote(toolsDir() + "/cwebp") + " -quiet -q 5 -o \"$2\" -- \"$4\"";
}

void writeSomeJpeg(const std::string& path) { saveJpeg(photo(64, 48), path, 95); }

size_t smallerSizeOfSomeJpeg() {
  // A static local, so the picture is made and compressed once per process and later calls reuse
  // the size.
  static const size_t size = [] {
    TempDir dir;
    writeSomeJpeg(dir.file("some.jpg"));
    return smallerJpegOf(dir.file("some.jpg")).size();
  }();
  return size;
}

ToolRun runBuiltTool(const std::string& name, const std::vector<std::string>& args) {
  img::ProcessRequest request;
  request.program = toolsDir() + "/" + name;
  request.argv = {request.program};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  img::ProcessOutcome o = img::runProcess(request);
  EXPECT_FALSE(o.startError) << o.startError.message();
  // The exit code below has meaning only for a normal exit, hence this check.
  EXPECT_TRUE(WIFEXITED(o.waitStatus));
  return {WEXITSTATUS(o.waitStatus), std::move(o.out), std::move(o.err)};
}

}  // namespace kivo::testing
