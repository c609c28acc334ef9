// Any program started as a child process with its standard output collected, for tests that
// drive a client nobody here wrote. Killed when the owner goes away.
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

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH) with standard error joined to standard output.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out();
  // Waits until the output holds needle; false at the deadline.
  bool waitOut(std::string_view needle, std::chrono::milliseconds timeout = 20s);
  // The exit status once the process has ended and its output has been read to the end (what it
  // wrote just before exiting may still be in the pipe when it is reaped); nothing when it has
  // not ended by the deadline. A descendant that keeps the output open delays the status until
  // the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;  // guards text_ and closed_
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;  // the reader has met the end of the output
  std::thread reader_;
};

// The full path of a program found on PATH, or "" when there is none.
std::string findProgram(const std::string& name);

// The full path of a Node.js that has its own WebSocket client (20.10 on, behind the flag
// --experimental-websocket before 22), or "" when there is none on PATH.
std::string nodeWithWebSocket();

}  // namespace kivo::testing
