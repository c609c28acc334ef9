// The one place where an external image tool is started.
#pragma once

#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/img/process.hpp"

namespace kivo::img {

// Where the tools live and what each run may use. Start-up hands them in once, before any tool
// runs; until then tools are looked up on PATH without limits.
struct ToolSettings {
  std::string folder{};  // empty: look the bare name up on PATH
  ProcessLimits limits{};
  // The server's own JPEG checker (kivo-check, beside the server, never from the tool folder);
  // empty: results are decoded in the server itself.
  std::string checker{};
};
void configureTools(ToolSettings settings);
// What start-up configured: the tool folder (empty when tools are looked up on PATH), the limits
// and the checker.
const ToolSettings& toolSettings();

// Runs the tool `name` of the tool folder with `args` and waits for its end.
// The tool sees its joined path as argv[0], runs in the tool folder, inherits our environment and
// reads an empty standard input. An empty folder looks the bare name up on PATH and keeps our own
// working directory.
//
// The outcome:
//   could not start                  → out empty,  err = the start error
//   exit 0, nothing on stderr        → out = stdout, no err
//   exit 0, something on stderr      → out = stderr, err = the stderr text
//   failed, something on stderr      → out empty,  err = "exit status N|<stderr>" or "signal: …|…"
//   failed, nothing on stderr        → out empty,  err = "exit status N" or "signal: killed" etc.
//   stopped over a limit             → out empty,  err = "tool stopped: memory limit" (or "time limit")
// Every err is also logged as "[cmd] <path>: <err>" with the fields "err" (stderr) and "std".
// With outputFd, standard output goes straight into that descriptor and out has only stderr.
Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args, int outputFd = -1);

}  // namespace kivo::img
