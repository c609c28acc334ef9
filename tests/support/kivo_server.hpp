// The real kivo binary started as a child process on a free loopback port, with its standard
// output and standard error collected for the test to wait on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

using namespace std::chrono_literals;

// A launcher (see KivoServer) that runs the server as user and group uid, with that user allowed
// at most maxProcesses processes and threads. The kernel does not count them for root, which the
// tests may be, hence the other user.
std::vector<std::string> unprivilegedLauncher(unsigned uid, int maxProcesses);

// How many compression jobs a server started by this process runs at once: P + 1, where P is the
// logical processors it may run on (it inherits this process's CPU set) minus one, at least 1.
size_t serverJobBound();

class KivoServer {
 public:
  // Starts `kivo args...` with the extra environment entries ("NAME=value"); when ready is set,
  // waits until the server has logged the address it listens on. A launcher, when given, is the
  // command line that runs the binary (its path is appended, then args).
  KivoServer(std::vector<std::string> args, std::vector<std::string> env = {}, bool ready = true,
             std::vector<std::string> launcher = {});
  ~KivoServer();
  KivoServer(const KivoServer&) = delete;
  KivoServer& operator=(const KivoServer&) = delete;

  // Common case: port 0, a private cache folder and the project's tool folder, plus extra args.
  static std::vector<std::string> defaultArgs(const std::string& cacheDir,
                                              std::vector<std::string> extra = {});

  int port() const { return port_; }

  std::string out();  // everything written on standard output so far
  std::string err();  // everything written on standard error so far

  // Waits until standard output (or error) holds needle; false at the deadline.
  bool waitOut(std::string_view needle, std::chrono::milliseconds timeout = 20s);
  bool waitErr(std::string_view needle, std::chrono::milliseconds timeout = 20s);
  // Waits until the needle has occurred at least count times on standard output.
  bool waitOutCount(std::string_view needle, size_t count, std::chrono::milliseconds timeout = 20s);

  // Sends the process a signal (SIGTERM, say).
  void signal(int sig);

  // Waits for the process to end by itself; its exit status, or nothing at the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s);

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool closed = false;  // the process has closed its end: no more text will come
    std::thread reader;
  };
  void collect(Stream& s);
  bool waitFor(Stream& s, std::string_view needle, size_t count, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exitStatus_;
  std::mutex mu_;  // guards the texts and closed marks of both streams
  std::condition_variable changed_;
  Stream out_, err_;
};

}  // namespace kivo::testing
