#include "support/fake_tools.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

std::string recordPath(const std::string& dir, const std::string& name) {
  return dir + "/." + name + ".calls";
}

// Each call is a block: the working directory, the argument count, then one argument per line.
std::string recorder(const std::string& recordFile) {
  return "{ pwd -P; echo $(($# + 1)); printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
         "done; } >> " + shellQuote(recordFile) + "\n";
}

}  // namespace

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void installFakeTool(const std::string& dir, const std::string& name, const FakeTool& tool) {
  std::string script = "#!/bin/sh\n";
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
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < lines.size();) {
    RecordedCall call{lines[i], {}};
    size_t count = std::stoul(lines[i + 1]);
    i += 2;
    for (size_t k = 0; k < count && i < lines.size(); ++k) call.argv.push_back(lines[i++]);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace kivo::testing
