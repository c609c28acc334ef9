#include "app/util/img/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "app/util/unique_fd.hpp"

extern char** environ;

namespace kivo::img {
namespace {

using util::UniqueFd;

Error plainError(std::string_view op, int errnum) { return Errorf("{}: {}", op, std::strerror(errnum)); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Error makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return plainError("pipe", errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// The posix_spawn attribute and file-action objects, initialised and destroyed together.
class SpawnPlan {
 public:
  SpawnPlan() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnPlan() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Returns 0 or the errno of the first step that failed.
  int prepare(const std::string& workDir, int input, int outWrite, int errWrite) {
    // Signals we ignore or block (SIGPIPE for sockets, say) must not stay ignored in a tool.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int steps[] = {
        // A group of its own, so that a tool over its limits is stopped with whatever it started.
        ::posix_spawnattr_setflags(&attr_,
                                   POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
        ::posix_spawnattr_setpgroup(&attr_, 0),
        ::posix_spawnattr_setsigmask(&attr_, &none),
        ::posix_spawnattr_setsigdefault(&attr_, &all),
        input < 0 ? ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)
                  : ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO),
        ::posix_spawn_file_actions_adddup2(&actions_, outWrite, STDOUT_FILENO),
        ::posix_spawn_file_actions_adddup2(&actions_, errWrite, STDERR_FILENO),
        workDir.empty() ? 0 : ::posix_spawn_file_actions_addchdir_np(&actions_, workDir.c_str()),
        // Close-on-exec is the rule for our own descriptors; this also covers any library that
        // forgot it.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1),
    };
    for (int rc : steps)
      if (rc != 0) return rc;
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A started child that is always reaped. One abandoned before its end (its caller left early) is
// killed first: nobody would read its output, and it might wait forever on a full pipe.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    int status;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait(status);
  }

  // Waits for the end; 0 or the errno of waitpid.
  int wait(int& status) {
    pid_t pid = std::exchange(pid_, -1);
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

// The cancel flag of the job that runs on this thread, if any (setThreadCancelFlag).
thread_local const std::atomic<bool>* threadCancel = nullptr;

// Keeps a running child within its limits. Resource limits set in the child (RLIMIT_AS or
// RLIMIT_DATA) count address space, which a tool built with AddressSanitizer reserves by the
// terabyte before it reads a byte, and a memory cgroup needs a delegated hierarchy that a desktop
// user's process seldom has. Sampling the child's resident memory works for any user and any build;
// the price is that a tool may overshoot by what it allocates in one sampling period.
std::atomic<bool> stoppingAll{false};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{25};

  Watchdog(pid_t pid, const ProcessLimits& limits) : pid_(pid), limits_(limits) {}

  // How long a wait may last before the next look: -1 once the child is stopped.
  int pollTimeoutMs() const {
    if (!watching()) return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextLook_ - Clock::now());
    return static_cast<int>(std::max<int64_t>(wait.count(), 0));
  }

  // Looks at the child when a look is due; once it is over a limit, kills its group.
  void check() {
    if (!watching() || Clock::now() < nextLook_) return;
    nextLook_ = Clock::now() + kPeriod;
    if (stoppingAll.load()) return stop("server stopping");
    if (threadCancel != nullptr && threadCancel->load()) return stop("cancelled");
    if (limits_.time.count() > 0 && Clock::now() - start_ >= limits_.time) return stop("time limit");
    if (limits_.memoryBytes > 0 && residentBytes() > limits_.memoryBytes) return stop("memory limit");
  }

  const Error& stopped() const { return stopped_; }

 private:
  // Always: the server may stop while the child runs.
  bool watching() const { return !stopped_; }

  int64_t residentBytes() const {
    std::FILE* statm = std::fopen(fmt::format("/proc/{}/statm", pid_).c_str(), "re");
    if (!statm) return 0;
    long long size = 0, resident = 0;
    int got = std::fscanf(statm, "%lld %lld", &size, &resident);
    std::fclose(statm);
    return got == 2 ? resident * ::sysconf(_SC_PAGESIZE) : 0;
  }

  void stop(std::string_view limit) {
    ::kill(-pid_, SIGKILL);
    stopped_ = Errorf("tool stopped: {}", limit);
  }

  pid_t pid_;
  ProcessLimits limits_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point nextLook_ = start_ + kPeriod;
  Error stopped_;
};

struct Stream {
  UniqueFd* fd;
  std::string* sink;
};

// Reads both streams until each reports its end; neither may stall the other.
Error drain(UniqueFd& outFd, UniqueFd& errFd, std::string& out, std::string& err, Watchdog& watchdog) {
  std::array<Stream, 2> all{{{&outFd, &out}, {&errFd, &err}}};
  std::array<char, 64 * 1024> buffer;
  while (outFd || errFd) {
    std::array<pollfd, 2> fds{};
    std::array<Stream*, 2> polled{};
    nfds_t count = 0;
    for (Stream& s : all) {
      if (!*s.fd) continue;
      fds[count] = {s.fd->get(), POLLIN, 0};
      polled[count++] = &s;
    }
    int ready = ::poll(fds.data(), count, watchdog.pollTimeoutMs());
    watchdog.check();  // a killed child closes its pipes, which ends the drain
    if (ready < 0) {
      if (errno == EINTR) continue;
      return plainError("poll", errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(polled[i]->fd->get(), buffer.data(), buffer.size());
      if (n > 0) polled[i]->sink->append(buffer.data(), static_cast<size_t>(n));
      else if (n == 0) polled[i]->fd->reset();
      else if (errno != EINTR && errno != EAGAIN) return plainError("read", errno);
    }
  }
  return {};
}

// A relative program path is meant from our own directory, not from the child's new one.
std::string execPath(const ProcessRequest& request) {
  const std::string& program = request.program;
  if (request.workDir.empty() || program.empty() || program.front() == '/') return program;
  if (request.searchPath && program.find('/') == std::string::npos) return program;
  std::array<char, PATH_MAX> cwd;
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return program;
  return std::string(cwd.data()) + "/" + program;
}

Error checkWorkDir(const std::string& workDir) {
  if (workDir.empty()) return {};
  struct stat st;
  if (::stat(workDir.c_str(), &st) != 0) return SysError("chdir", workDir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("chdir", workDir, ENOTDIR);
  return {};
}

std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ProcessOutcome runProcess(const ProcessRequest& request) {
  ProcessOutcome outcome;
  const std::string& name = request.argv.empty() ? request.program : request.argv.front();
  if ((outcome.startError = checkWorkDir(request.workDir))) return outcome;

  // Standard output is drained from a pipe unless the child writes it into a descriptor we gave.
  const bool drainOutput = request.outputFd < 0;
  Pipe outPipe, errPipe;
  if ((drainOutput && (outcome.startError = makePipe(outPipe))) || (outcome.startError = makePipe(errPipe)))
    return outcome;
  SpawnPlan plan;
  const int outWrite = drainOutput ? outPipe.write.get() : request.outputFd;
  if (int rc = plan.prepare(request.workDir, request.inputFd, outWrite, errPipe.write.get()))
    return outcome.startError = SysError("fork/exec", name, rc), outcome;

  const std::string path = execPath(request);
  std::vector<char*> argv = argvPointers(request.argv);
  auto spawn = request.searchPath ? ::posix_spawnp : ::posix_spawn;
  pid_t pid = -1;
  if (int rc = spawn(&pid, path.c_str(), plan.actions(), plan.attr(), argv.data(), environ))
    return outcome.startError = SysError("fork/exec", name, rc), outcome;

  Child child(pid);
  // Only the child may hold the write ends, or the reads below would never see an end.
  outPipe.write.reset();
  errPipe.write.reset();
  Watchdog watchdog(pid, request.limits);
  outcome.startError = drain(outPipe.read, errPipe.read, outcome.out, outcome.err, watchdog);
  outcome.stopped = watchdog.stopped();
  if (outcome.startError) return outcome;
  if (int rc = child.wait(outcome.waitStatus)) outcome.startError = SysError("wait", name, rc);
  return outcome;
}

namespace {

// The descriptions Go's runtime uses, which the tools' callers have long matched against.
constexpr std::array<const char*, 32> kSignalNames{
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

void stopAllProcesses() { stoppingAll.store(true); }

void setThreadCancelFlag(const std::atomic<bool>* flag) { threadCancel = flag; }

bool threadJobCancelled() { return threadCancel != nullptr && threadCancel->load(); }

std::string terminationText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return fmt::format("exit status {}", WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    if (sig > 0 && static_cast<size_t>(sig) < kSignalNames.size())
      return fmt::format("signal: {}", kSignalNames[sig]);
    return fmt::format("signal: signal {}", sig);
  }
  return fmt::format("exit status {}", waitStatus);
}

}  // namespace kivo::img
