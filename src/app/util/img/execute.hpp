// The one place where an external image tool is started.
#pragma once

#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/img/process.hpp"

namespace kivo::img {

// The limits of every tool run from now on; set once at start-up, before any tool runs.
void SetToolLimits(const ProcessLimits& limits);

// Runs the tool `name` of the tool folder CFG.BinDir with `args` and waits for its end.
// The tool sees its joined path as argv[0], runs in the tool folder, inherits our environment and
// reads an empty standard input. An empty BinDir looks the bare name up on PATH and keeps our own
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
Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args);

}  // namespace kivo::img
