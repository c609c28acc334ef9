/*
 * Starts a program with both output streams sent into one pipe and gathers that output on a
 * background thread. The constructor spawns the process and starts the reader, which appends each
 * chunk to text_ under mu_ and signals changed_; waitOut and waitExit sleep on that same condition
 * variable. The process is reaped once, by waitExit or else by the destructor, and a filled
 * status_ marks that it has happened.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kivo::testing {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int pipeFds[2];
  // O_CLOEXEC drops the two original descriptors when the program is executed. The dup2 copies
  // below do not inherit the flag, so the child holds the pipe only as its standard output and
  // error.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  fd_ = pipeFds[0];
  reader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Taken only after read returns, so a silent child never keeps out() or the waiting methods
      // from the lock.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(chunk, static_cast<size_t>(n));
      changed_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it is signalled only while status_ is
  // empty.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // The reader uses fd_ until it meets the end of the output, so it is joined before the
  // descriptor is closed.
  reader_.join();
  ::close(fd_);
}

std::string ChildProcess::out() {
  std::lock_guard lock(mu_);
  return text_;
}

bool ChildProcess::waitOut(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A death by signal is reported as shells do: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::unique_lock lock(mu_);  // woken by output or after a short poll interval
    changed_.wait_for(lock, 20ms);
  }
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [this] { return closed_; });
  return status_;
}

std::string nodeWithWebSocket() {
  std::string node = findProgram("node");
  if (node.empty()) return "";
  ChildProcess probe({node, "--experimental-websocket", "--no-warnings", "-e",
                      "process.exit(typeof WebSocket === 'function' ? 0 : 1)"});
  // A probe that times out yields an empty optional, which does not equal 0, so it counts as
  // having no WebSocket.
  return probe.waitExit() == 0 ? node : "";
}

}  // namespace kivo::testing
