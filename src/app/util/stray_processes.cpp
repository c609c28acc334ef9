#include "app/util/stray_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "app/util/file_io.hpp"
#include "app/util/folder_handle.hpp"
#include "app/util/path.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::util {
namespace {

constexpr std::chrono::seconds kPatience{3};

using FileKey = std::pair<dev_t, ino_t>;

// The scratch file itself, or a file inside it when it is a private folder.
bool namesFile(std::string_view path, const std::string& file) {
  return path == file || (path.size() > file.size() && path.starts_with(file) && path[file.size()] == '/');
}

// As a whole argument, or as the value of an option ("--output=<file>").
bool names(std::string_view argument, const std::vector<std::string>& files) {
  const size_t equals = argument.find('=');
  for (const std::string& file : files) {
    if (namesFile(argument, file)) return true;
    if (equals != std::string_view::npos && namesFile(argument.substr(equals + 1), file)) return true;
  }
  return false;
}

std::vector<std::string_view> splitArguments(const std::string& cmdline) {
  std::vector<std::string_view> arguments;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    arguments.push_back(std::string_view(cmdline).substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

bool mentions(const std::vector<std::string_view>& arguments, const std::vector<std::string>& files) {
  for (std::string_view argument : arguments)
    if (names(argument, files)) return true;
  return false;
}

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  bool zombie = false;
  pid_t group = 0;
  unsigned long long started = 0;  // clock ticks after boot
};

std::optional<ProcessStat> statOf(const std::string& procDir) {
  Result<std::string> text = readFile(procDir + "/stat");
  if (text.err) return std::nullopt;
  // The command name in parentheses may hold anything; the fields after it are plain.
  const size_t paren = text.out.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  ProcessStat stat;
  const char* at = text.out.c_str() + paren + 1;
  for (int field = 3; field <= 22; ++field) {  // numbered as proc(5) numbers them
    char* end = nullptr;
    while (*at == ' ') ++at;
    if (field == 3) stat.zombie = *at == 'Z';
    else if (field == 5) stat.group = static_cast<pid_t>(std::strtol(at, &end, 10));
    else if (field == 22) stat.started = std::strtoull(at, &end, 10);
    while (*at != ' ' && *at != '\0') ++at;
    if (*at == '\0' && field < 22) return std::nullopt;
  }
  return stat;
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool ended(pid_t pid) {
  std::optional<ProcessStat> stat = statOf("/proc/" + std::to_string(pid));
  return !stat || stat->zombie;
}

// The files the tool folder's entries lead to. Scripts apart: the system runs a script as an
// argument of its interpreter, which is then the process's program.
struct ToolPrograms {
  std::set<FileKey> binaries, scripts;
};

bool isScript(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  char head[2] = {};
  return fd && ::read(fd.get(), head, sizeof head) == 2 && head[0] == '#' && head[1] == '!';
}

ToolPrograms toolPrograms(const std::string& folder) {
  ToolPrograms tools;
  FolderHandle dir(::opendir(folder.c_str()));
  if (!dir) return tools;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string path = joinPath(folder, entry->d_name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    (isScript(path) ? tools.scripts : tools.binaries).emplace(st.st_dev, st.st_ino);
  }
  return tools;
}

bool isOneOf(const std::string& path, const std::set<FileKey>& files) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && files.count({st.st_dev, st.st_ino}) != 0;
}

bool runsTool(const std::string& procDir, const std::vector<std::string_view>& arguments,
              const ToolPrograms& tools) {
  if (isOneOf(procDir + "/exe", tools.binaries)) return true;
  // A script's path follows its interpreter's name, and one option of its "#!" line if it has one.
  for (size_t i = 1; i <= 2 && i < arguments.size(); ++i) {
    if (arguments[i].empty()) continue;
    std::string script(arguments[i]);
    if (script.front() != '/') script = procDir + "/cwd/" + script;
    if (isOneOf(script, tools.scripts)) return true;
  }
  return false;
}

}  // namespace

void stopStrayTools(const std::string& toolFolder, const std::vector<std::string>& files) {
  if (files.empty() || toolFolder.empty()) return;
  const ToolPrograms tools = toolPrograms(toolFolder);
  const std::optional<ProcessStat> self = statOf("/proc/self");
  if (!self || (tools.binaries.empty() && tools.scripts.empty())) return;
  FolderHandle proc(::opendir("/proc"));
  if (!proc) return;
  std::vector<pid_t> stopped;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    const auto pid = static_cast<pid_t>(number);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    const std::string dir = "/proc/" + std::string(entry->d_name);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    Result<std::string> cmdline = readFile(dir + "/cmdline");
    if (cmdline.err) continue;
    const std::vector<std::string_view> arguments = splitArguments(cmdline.out);
    if (!mentions(arguments, files)) continue;
    // A process started since is not the dead server's, whatever it names. Start times count
    // in clock ticks of 10 ms, and a tool of the dead server may have started in the very tick
    // this server did: that tick counts as before, for this server runs no tool of its own yet.
    std::optional<ProcessStat> stat = statOf(dir);
    if (!stat || stat->started > self->started || !runsTool(dir, arguments, tools)) continue;
    // The runner makes every tool the leader of a group of its own; a process that leads none is
    // stopped alone, so that nothing else goes with it.
    const bool leads = stat->group == pid && stat->group != ::getpgrp();
    if (::kill(leads ? -pid : pid, SIGKILL) == 0) stopped.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (pid_t pid : stopped)
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a killed process ends at once
}

}  // namespace kivo::util
