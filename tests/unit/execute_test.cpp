// The tool runner as the recipes see it: fake tools with chosen exit codes and output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/util/img/execute.hpp"
#include "app/util/img/process.hpp"
#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kivo::testing {
namespace {

using img::Execute;
using namespace std::chrono_literals;

// A runner that deadlocks must fail the test run instead of hanging it.
template <typename F>
auto withinDeadline(F f) {
  // The async policy forces a separate thread. A deferred call would run only inside get(), where
  // no deadline applies.
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "Execute did not return within the deadline\n");
    // Leaving at once is needed because the destructor of a future from std::async waits for its
    // thread, so an ordinary return would hang as well.
    std::_Exit(1);
  }
  return done.get();
}

// The error lines naming "[cmd] <path>: ".
std::vector<std::string> cmdLines(const LogCapture& log, const std::string& path) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find("[cmd] " + path + ": ") != std::string::npos) found.push_back(line);
  return found;
}

// dir comes before bin so that the folder exists when it is made the tool folder, and outlives
// that setting.
class ExecuteTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedBinDir bin{dir.path()};
  std::string toolPath(const std::string& name) const { return dir.file(name); }
};

struct OutcomeCase {
  const char* label;
  FakeTool tool;
  std::string wantOut;
  std::string wantErr;              // empty: no error
  std::string wantLevel = "ERROR";  // of its log line
};

TEST_F(ExecuteTest, ComposesEachOutcomeAndLogsEveryError) {
  // When a tool fails, its standard output is dropped from the result. When it succeeds with a
  // message, that message becomes both out and the error, replacing "image bytes".
  const std::vector<OutcomeCase> cases{
      {"clean success", {0, "image bytes", "", ""}, "image bytes", ""},
      // A tool that succeeds and talks (the WebP encoders report there) is no error in the log.
      {"success with a warning",
       {0, "image bytes", "warning: odd", ""},
       "warning: odd",
       "warning: odd",
       "INFO"},
      {"failure with a message", {99, "partial", "x", ""}, "", "exit status 99|x"},
      {"silent failure", {99, "", "", ""}, "", "exit status 99"},
      {"silent failure with output", {2, "partial", "", ""}, "", "exit status 2"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.label);
    installFakeTool(dir.path(), "tool", c.tool);
    LogCapture log;
    Result<std::string> r = Execute("tool", {});
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err.message(), c.wantErr);
    std::vector<std::string> lines = cmdLines(log, toolPath("tool"));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Each error must be logged exactly once, and the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.wantLevel), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[cmd] " + toolPath("tool") + ": " + c.wantErr), std::string::npos);
    // The log line ends with both raw streams, so output that the result leaves out, such as
    // "partial", can still be found there.
    const std::string fields = " err=" + c.tool.err + " std=" + c.tool.out;
    EXPECT_EQ(lines[0].substr(lines[0].size() - fields.size()), fields) << lines[0];
  }
}

TEST_F(ExecuteTest, NamesTheSignalThatEndedTheTool) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"KILL", "signal: killed"},  {"TERM", "signal: terminated"}, {"SEGV", "signal: segmentation fault"},
      {"ABRT", "signal: aborted"}, {"HUP", "signal: hangup"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    // The script sends the signal to its own shell, so the exit code 0 is never reached. The
    // ulimit keeps SEGV and ABRT from leaving core files behind.
    installFakeTool(dir.path(), "tool", {0, "", "", "ulimit -c 0; kill -" + name + " $$"});
    Result<std::string> r = Execute("tool", {});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.message(), want);
  }
  // Text written before the signal is joined with a bar, just as it is for an exit status.
  installFakeTool(dir.path(), "tool", {0, "", "", "printf dying >&2; kill -KILL $$"});
  EXPECT_EQ(Execute("tool", {}).err.message(), "signal: killed|dying");
}

TEST_F(ExecuteTest, PassesArgumentsUntouchedWithTheJoinedPathFirstAndRunsInTheToolFolder) {
  installFakeTool(dir.path(), "probe", {});
  // A space, an empty argument, a glob, a variable and a quote would each be altered if the
  // command passed through a shell on its way to the tool.
  ASSERT_FALSE(Execute("probe", {"a b", "", "--output=/x y/*.png", "$HOME", "it's"}).err);
  ASSERT_FALSE(Execute("probe", {}).err);
  std::vector<RecordedCall> calls = recordedCalls(dir.path(), "probe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{toolPath("probe"), "a b", "", "--output=/x y/*.png", "$HOME", "it's"}));
  EXPECT_EQ(calls[0].cwd, dir.path());
  EXPECT_EQ(calls[1].argv, std::vector<std::string>{toolPath("probe")});

  installShellTool(dir.path(), "shell");
  // With -c and no further arguments, $0 is the shell's own argv[0], so this shows the path
  // exactly as the tool receives it.
  Result<std::string> r = Execute("shell", {"-c", "printf '%s' \"$0\""});
  EXPECT_EQ(r.out, toolPath("shell"));
}

TEST_F(ExecuteTest, InheritsTheEnvironment) {
  ::setenv("KIVO_TEST_MARK", "inherited value", 1);
  installFakeTool(dir.path(), "env", {0, "", "", "printf '%s' \"$KIVO_TEST_MARK\""});
  Result<std::string> r = Execute("env", {});
  ::unsetenv("KIVO_TEST_MARK");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "inherited value");
}

// The shell tool prints the argv[0] it got, a bar, and the folder it runs in.
constexpr const char* kWhereAmI = "printf '%s|' \"$0\"; pwd -P";

TEST_F(ExecuteTest, RelativeToolFoldersAreMeantFromOurOwnDirectory) {
  std::filesystem::create_directory(dir.file("bin"));
  installShellTool(dir.file("bin"), "shell");
  ScopedCwd cwd(dir.path());
  // All three spellings are cleaned to "bin", so argv[0] is "bin/shell" each time. The tool also
  // runs inside that folder, where the path "bin/shell" would no longer resolve; it has to be
  // meant from our directory.
  for (const std::string binDir : {"bin", "./bin/", "bin/../bin"}) {
    SCOPED_TRACE(binDir);
    ScopedBinDir relative(binDir);
    Result<std::string> r = Execute("shell", {"-c", kWhereAmI});
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, "bin/shell|" + dir.file("bin") + "\n");
  }
  // "." is still a folder: its own tool runs, not one found on PATH.
  ScopedCwd inBin(dir.file("bin"));
  // Joining "." with the name gives plain "shell", with no slash. The output proves that this bare
  // name still stands for the tool in the current folder.
  ScopedBinDir here(".");
  Result<std::string> r = Execute("shell", {"-c", kWhereAmI});
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "shell|" + dir.file("bin") + "\n");
}

TEST_F(ExecuteTest, WithoutAToolFolderFindsTheToolOnPathAndKeepsOurDirectory) {
  installShellTool(dir.path(), "kivo-test-path-tool");
  // The value is copied into a string because the setenv below may invalidate the pointer getenv
  // returned. An unset PATH is treated as empty.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  // An empty folder name means no tool folder at all: the name is looked up on PATH, argv[0] stays
  // bare and the working directory is not changed.
  ScopedBinDir none("");
  Result<std::string> r = Execute("kivo-test-path-tool", {"-c", kWhereAmI});
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "kivo-test-path-tool|" +
                       std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST_F(ExecuteTest, ReportsStartErrorsUnchangedWithEmptyLogFields) {
  // Mode 0644 has no execute bit for anyone, so starting the file is refused even when the tests
  // run as root.
  writeBytes(dir.file("not-executable"), "#!/bin/sh\nexit 0\n", 0644);
  struct StartCase {
    std::string binDir, name, wantErr;
  };
  // A missing tool folder is reported as a failed chdir, not as a missing tool, although neither
  // exists.
  const std::vector<StartCase> cases{
      {dir.path(), "missing", "fork/exec " + dir.file("missing") + ": No such file or directory"},
      {dir.path(), "not-executable", "fork/exec " + dir.file("not-executable") + ": Permission denied"},
      {dir.file("gone"), "tool", "chdir " + dir.file("gone") + ": No such file or directory"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.wantErr);
    // Hides the fixture's bin for this round, so each case starts from its own folder.
    ScopedBinDir bin(c.binDir);
    LogCapture log;
    Result<std::string> r = Execute(c.name, {"arg"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.message(), c.wantErr);
    std::vector<std::string> lines = cmdLines(log, c.binDir + "/" + c.name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.wantErr), std::string::npos);
    // Nothing ran, so both stream fields are present but empty.
    EXPECT_TRUE(lines[0].ends_with(" err= std=")) << lines[0];
  }
}

TEST_F(ExecuteTest, DrainsBothStreamsWhileTheToolRuns) {
  constexpr size_t kMiB = 1 << 20;
  // Each stream gets far more than a pipe holds, standard error first: reading one stream to its
  // end before the other would block both sides for good.
  installFakeTool(dir.path(), "chatty",
                  {3, "", "",
                   "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                   "head -c 4194304 /dev/zero | tr '\\0' o; printf tail >&2"});
  // The tool fails, so its 4 MiB of standard output are read and then discarded.
  Result<std::string> failed = withinDeadline([] { return Execute("chatty", {}); });
  EXPECT_EQ(failed.out, "");
  // "tail" is written after all of standard output. It arrives only if standard error is read
  // until it closes, not just until it first falls quiet.
  EXPECT_EQ(failed.err.message(), "exit status 3|" + std::string(kMiB, 'e') + "tail");

  installFakeTool(dir.path(), "chatty",
                  {0, "", "",
                   "head -c 4194304 /dev/zero | tr '\\0' o; "
                   "head -c 1048576 /dev/zero | tr '\\0' e >&2"});
  // The same load with the streams in the opposite order, so a runner that favours either one is
  // caught.
  Result<std::string> warned = withinDeadline([] { return Execute("chatty", {}); });
  EXPECT_EQ(warned.out, std::string(kMiB, 'e'));

  // Random bytes include zeros and newlines, so the full size shows that the output is not treated
  // as text that ends early.
  installFakeTool(dir.path(), "chatty", {0, "", "", "head -c 4194304 /dev/urandom"});
  Result<std::string> binary = withinDeadline([] { return Execute("chatty", {}); });
  EXPECT_FALSE(binary.err);
  EXPECT_EQ(binary.out.size(), 4 * kMiB);
}

TEST_F(ExecuteTest, GivesTheToolNothingOfOursButAnEmptyInputAndTwoPipes) {
  // One descriptor opened carelessly, one the proper way: neither may reach the tool.
  int careless = ::open("/dev/null", O_RDONLY);
  int proper = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // cat finishes at once only if standard input is empty. exec then turns the shell into ls, so
  // the descriptors listed are those the tool itself was given.
  installFakeTool(dir.path(), "fds", {0, "", "", "cat; exec ls -l /proc/self/fd/"});
  Result<std::string> r = Execute("fds", {});
  ::close(careless);
  ::close(proper);
  ASSERT_FALSE(r.err) << r.err.message();
  std::map<int, std::string> seen;  // descriptor → what it points at
  // Takes the listing apart line by line. The last line may lack a newline, in which case the
  // position jumps to the end and the loop stops.
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end - at);
    at = end == std::string::npos ? r.out.size() : end + 1;
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number is the word just before the arrow: a line ending in "12:00 1 ->
    // pipe:[7]" gives 1.
    size_t number = line.rfind(' ', arrow - 1) + 1;
    std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/")) continue;  // the folder ls itself is reading
    seen[std::stoi(line.substr(number, arrow - number))] = target;
  }
  // A leaked descriptor would add a fourth entry pointing at /dev/null.
  ASSERT_EQ(seen.size(), 3u) << r.out;
  EXPECT_EQ(seen[0], "/dev/null");
  EXPECT_TRUE(seen[1].starts_with("pipe:")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with("pipe:")) << seen[2];
  // Two different pipes are what allow the runner to tell a message from picture data.
  EXPECT_NE(seen[1], seen[2]);
}

// The result checker reads the file the server opened and checked, not a name.
TEST_F(ExecuteTest, AChildGivenAnInputReadsThatOpenFileAsItsStandardInput) {
  const std::string file = dir.file("held.bin");
  writeBytes(file, "the bytes of a picture");
  // Unix keeps the file's content for as long as a descriptor is open, so removing the name below
  // leaves only this way to the data.
  const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::filesystem::remove(file);  // no name leads to it any more
  img::ProcessRequest request;
  // This calls the process layer directly, below Execute. The program to start and argv[0] are
  // given separately, and searchPath has cat found on PATH.
  request.program = "cat";
  request.argv = {"cat"};
  request.searchPath = true;
  request.inputFd = held;
  const img::ProcessOutcome run = img::runProcess(request);
  ::close(held);
  // Failing to start and ending badly are reported separately, so the start error is checked
  // before the wait status is looked at.
  ASSERT_FALSE(run.startError) << run.startError.message();
  EXPECT_EQ(run.waitStatus, 0);
  EXPECT_EQ(run.out, "the bytes of a picture");
}

TEST_F(ExecuteTest, ConcurrentRunsKeepTheirOutputApart) {
  // Writes its first argument to both streams and exits with the second, so each result can be
  // traced to its own run.
  installFakeTool(dir.path(), "echo", {0, "", "", "printf '%s' \"$1\"; printf '%s' \"$1\" >&2; exit $2"});
  std::vector<std::future<Result<std::string>>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [i] {
      // Odd runs exit with 1 and even runs with 0, so failures and successes overlap in time.
      return Execute("echo", {"run" + std::to_string(i), std::to_string(i % 2)});
    }));
  for (int i = 0; i < 8; ++i) {
    Result<std::string> r = runs[i].get();
    const std::string tag = "run" + std::to_string(i);
    // Run 3 must give "exit status 1|run3". Run 2 succeeds with a message, so "run2" is both its
    // error and its output. Bytes from another run would change one of these strings.
    if (i % 2) {
      EXPECT_EQ(r.err.message(), "exit status 1|" + tag);
    } else {
      EXPECT_EQ(r.err.message(), tag);
      EXPECT_EQ(r.out, tag);
    }
  }
}

}  // namespace
}  // namespace kivo::testing
