/*
 * Runs the kivo binary as a child process whose output tests can wait on. The constructor spawns
 * it with both output streams on pipes and starts one reader thread per pipe. The readers append
 * to shared text under one mutex and signal a condition variable, on which the start-up wait and
 * the text waits sleep. Once the exit status is stored, the child has been reaped and its pid is
 * not used again. Destruction kills a child that is still running, joins the readers and then
 * checks standard error for sanitizer reports.
 */
#include "support/kivo_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/task/dispatcher.hpp"
#include "support/build_paths.hpp"

extern char** environ;

namespace kivo::testing {

size_t serverJobBound() {
  // The child inherits this process's CPU set, so the server's own rule gives its bound here.
  return static_cast<size_t>(task::defaultParallel()) + 1;
}

// The limit is set first and the user changed second; both carry over to the program finally run.
// The closing "--" ends setpriv's own options, so the binary and arguments appended by the
// constructor are taken as the command.
std::vector<std::string> unprivilegedLauncher(unsigned uid, int maxProcesses) {
  std::string id = std::to_string(uid);
  return {"/usr/bin/prlimit",
          "--nproc=" + std::to_string(maxProcesses),
          "--",
          "/usr/bin/setpriv",
          "--reuid=" + id,
          "--regid=" + id,
          "--clear-groups",
          "--"};
}

KivoServer::KivoServer(std::vector<std::string> args, std::vector<std::string> env, bool ready,
                       std::vector<std::string> launcher) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the raw pipe ends out of the child. The copies made by dup2 below lack
  // that flag, so the child holds only descriptors 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argvText = std::move(launcher);
  argvText.push_back(kivoBinary());
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The inherited environment, with the entries the test names replaced.
  std::vector<std::string> envText;
  // Compares up to and including the '=', so an extra "PATH=/x" replaces "PATH=/bin" but leaves
  // "PATHS=/y" alone.
  auto named = [&](const std::string& entry) {
    for (const std::string& extra : env)
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!named(*e)) envText.emplace_back(*e);
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // argv[0] is the launcher's program when there is one, else the binary. posix_spawn does not
  // search PATH, so it has to be a usable path.
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn kivo: ") + std::strerror(rc));
  // The descriptors are set before the threads start, because each reader uses its own without
  // locking.
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  out_.reader = std::thread([this] { collect(out_); });
  err_.reader = std::thread([this] { collect(err_); });

  if (!ready) return;
  // The line "listening on host:port" tells the port the system chose.
  static const std::regex kListening(R"(listening on [^\s]*:(\d+)\s*\n)");
  // The match holds iterators into the string it searched. It therefore searches this local copy,
  // which outlives the lock, and not the live text that a reader may reallocate.
  std::smatch m;
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] {
      text = out_.text;
      return std::regex_search(text, m, kListening) || (out_.closed && err_.closed);  // it has ended
    });
  }
  if (m.empty()) {
    ADD_FAILURE() << "kivo did not start; stderr:\n" << err() << "\nstdout:\n" << out();
    return;
  }
  port_ = std::stoi(m[1]);
}

KivoServer::~KivoServer() {
  if (!exitStatus_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The streams must be complete before the check below, and destroying a thread that is still
  // joinable would end the test process.
  for (Stream* s : {&out_, &err_})
    if (s->reader.joinable()) s->reader.join();
  std::string errors = err();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
}

std::vector<std::string> KivoServer::defaultArgs(const std::string& cacheDir,
                                                 std::vector<std::string> extra) {
  std::vector<std::string> args{"-port", "0", "-cacheDir", cacheDir, "-binDir", toolsDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void KivoServer::collect(Stream& s) {
  char buf[65536];
  for (;;) {
    // Reads without the lock, so a quiet child does not block callers of out() or the waits. Zero
    // means that the write ends are closed; an error other than EINTR also ends the loop.
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    s.text.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(s.fd);
  std::lock_guard lock(mu_);
  s.closed = true;
  changed_.notify_all();
}

std::string KivoServer::out() {
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string KivoServer::err() {
  std::lock_guard lock(mu_);
  return err_.text;
}

bool KivoServer::waitFor(Stream& s, std::string_view needle, size_t count,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto seen = [&] {
    size_t found = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = s.text.find(needle); at != std::string::npos; at = s.text.find(needle, at + 1))
      if (++found >= count) return true;
    return false;
  };
  // A closed stream gets no more text, so a process that ended is not waited for until the deadline.
  changed_.wait_for(lock, timeout, [&] { return seen() || s.closed; });
  // Searches again because the wait also ends on a closed stream or at the deadline, with or
  // without the needle.
  return seen();
}

bool KivoServer::waitOut(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(out_, needle, 1, timeout);
}

bool KivoServer::waitErr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(err_, needle, 1, timeout);
}

bool KivoServer::waitOutCount(std::string_view needle, size_t count, std::chrono::milliseconds timeout) {
  return waitFor(out_, needle, count, timeout);
}

void KivoServer::signal(int sig) {
  // A reaped pid may already belong to another process, so nothing is sent once the status is
  // known.
  if (!exitStatus_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> KivoServer::waitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Joining here means that out() and err() hold the complete text once a status is returned.
      for (Stream* s : {&out_, &err_})
        if (s->reader.joinable()) s->reader.join();
      return exitStatus_;
    }
    std::this_thread::sleep_for(10ms);  // polling a child's state with a deadline
  }
  return std::nullopt;
}

}  // namespace kivo::testing
