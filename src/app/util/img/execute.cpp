#include "app/util/img/execute.hpp"

#include <sys/wait.h>

#include "app/util/img/process.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace kivo::img {
namespace {

ToolSettings tools;  // written at start-up only

bool succeeded(int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

Result<std::string> compose(ProcessOutcome& run) {
  if (run.startError) return {{}, run.startError};
  if (run.stopped) return {{}, run.stopped};
  if (succeeded(run.waitStatus)) {
    if (run.err.empty()) return {std::move(run.out), {}};
    return {run.err, Error::New(run.err)};
  }
  std::string ending = terminationText(run.waitStatus);
  if (run.err.empty()) return {{}, Error::New(std::move(ending))};
  return {{}, Errorf("{}|{}", ending, run.err)};
}

}  // namespace

void configureTools(ToolSettings settings) { tools = std::move(settings); }

const ToolSettings& toolSettings() { return tools; }

Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args, int outputFd) {
  const std::string& binDir = tools.folder;
  ProcessRequest request;
  request.program = util::joinPath(binDir, name);
  request.argv.reserve(args.size() + 1);
  request.argv.push_back(request.program);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.workDir = binDir;
  // Only without a tool folder is the name a command to look for; with one, "advpng" in the
  // folder "." is still the folder's advpng.
  request.searchPath = binDir.empty();
  request.limits = tools.limits;
  request.outputFd = outputFd;

  ProcessOutcome run = runProcess(request);
  Result<std::string> result = compose(run);
  // A tool that succeeded but talked on standard error (the WebP encoders report the sizes
  // there) did nothing wrong: its words are worth a line, not an error.
  const bool succeededWithReport = result.err && !run.startError && !run.stopped && succeeded(run.waitStatus);
  if (succeededWithReport)
    log::with("err", run.err).with("std", run.out).info("[cmd] {}: {}", request.program, result.err);
  else if (result.err)
    log::with("err", run.err).with("std", run.out).error("[cmd] {}: {}", request.program, result.err);
  return result;
}

}  // namespace kivo::img
