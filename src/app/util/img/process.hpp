// Runs one program to its end with both output streams captured: the mechanism under Execute.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace kivo::img {

// What one run may use before it is stopped; 0 means no limit.
struct ProcessLimits {
  int64_t memoryBytes = 0;       // resident memory
  std::chrono::seconds time{0};  // wall-clock time
};

struct ProcessRequest {
  std::string program;            // what is executed; a relative path means from our own directory
  std::vector<std::string> argv;  // argv[0] included; errors name the program by argv[0]
  std::string workDir;            // the child's working directory; empty keeps ours
  bool searchPath = false;        // look a bare program name up on PATH
  ProcessLimits limits;
  // When set, the child writes its standard output straight into this descriptor (a file, say),
  // so that a large output never passes through our memory; out then stays empty.
  int outputFd = -1;
  // When set, the child reads its standard input from this descriptor (a file we hold open)
  // rather than from an empty one.
  int inputFd = -1;
};

struct ProcessOutcome {
  Error startError;    // the program did not run, or its run could not be followed to the end
  Error stopped;       // it went over a limit and was killed: "tool stopped: memory limit", ...
  int waitStatus = 0;  // as waitpid reports it; meaningful only without startError
  std::string out;     // everything written on standard output
  std::string err;     // everything written on standard error
};

// The child gets an empty standard input (or inputFd), default signal handling, a process group of its own,
// and no descriptor of ours besides its three standard ones. Both pipes are drained together, so
// neither can fill up. A child over a limit is killed with everything it started.
ProcessOutcome runProcess(const ProcessRequest& request);

// Stops every tool that runs now or starts later ("tool stopped: server stopping"): the server is
// on its way out.
void stopAllProcesses();

// The job of the calling thread: every tool it runs from now on is stopped once *flag is set
// ("tool stopped: cancelled"); nullptr when the thread's next work cannot be cancelled.
void setThreadCancelFlag(const std::atomic<bool>* flag);

// Whether the job of the calling thread was cancelled: its last step, putting the result in
// place, asks once more, since a cancel may come after the last tool has ended.
bool threadJobCancelled();

// How an unsuccessful end reads: "exit status 2", "signal: killed".
std::string terminationText(int waitStatus);

}  // namespace kivo::img
