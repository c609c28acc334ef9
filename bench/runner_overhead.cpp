// What Execute costs over a bare posix_spawn + waitpid of the same do-nothing tool, measured in
// one run with the two kinds alternating. Printed, never
// asserted. Usage: kivo_bench_runner_overhead [CALLS]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/util/img/execute.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool bareSpawn(const std::string& path) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool executeSpawn() { return !kivo::img::Execute("noop", {}).err; }

template <typename F>
Clock::duration timed(F f, int& failures) {
  auto start = Clock::now();
  failures += !f();
  return Clock::now() - start;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  kivo::testing::TempDir dir;
  // A real do-nothing program, not a script: the interpreter would hide what the runner adds.
  std::filesystem::copy_file("/bin/true", dir.file("noop"));
  kivo::img::configureTools({.folder = dir.path()});
  const std::string path = dir.file("noop");

  int failures = 0;
  Clock::duration bare{}, execute{};
  // Warm-up first (page cache, allocator), then the two kinds alternate call by call, so that
  // the load of a shared machine falls on both alike.
  for (int i = 0; i < 50; ++i) {
    timed([&] { return bareSpawn(path); }, failures);
    timed(executeSpawn, failures);
  }
  for (int i = 0; i < calls; ++i) {
    bare += timed([&] { return bareSpawn(path); }, failures);
    execute += timed(executeSpawn, failures);
  }
  fmt::print("calls per kind        {}\n", calls);
  fmt::print("bare posix_spawn+wait {:8.1f} ms  ({:6.1f} us per call)\n", ms(bare), 1000 * ms(bare) / calls);
  fmt::print("Execute               {:8.1f} ms  ({:6.1f} us per call)\n", ms(execute),
             1000 * ms(execute) / calls);
  fmt::print("ratio Execute / bare  {:8.2f}   (goal: at most 1.30)\n", ms(execute) / ms(bare));
  if (failures) fmt::print("failed runs           {}\n", failures);
  return failures ? 1 : 0;
}
