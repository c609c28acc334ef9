#include "app/util/stray_processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "app/util/file_io.hpp"
#include "app/util/folder_handle.hpp"

namespace kivo::util {
namespace {

constexpr std::chrono::seconds kPatience{3};

bool names(std::string_view argument, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (argument == file) return true;
    if (argument.size() > file.size() && argument.substr(argument.size() - file.size()) == file &&
        argument[argument.size() - file.size() - 1] == '=')
      return true;
  }
  return false;
}

bool mentions(const std::string& cmdline, const std::vector<std::string>& files) {
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    if (names(std::string_view(cmdline).substr(at, end - at), files)) return true;
    at = end + 1;
  }
  return false;
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool ended(pid_t pid) {
  Result<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.err) return true;
  size_t paren = stat.out.rfind(')');
  return paren == std::string::npos || stat.out.compare(paren + 1, 3, " Z ") == 0;
}

}  // namespace

void stopProcessesNaming(const std::vector<std::string>& files) {
  if (files.empty()) return;
  FolderHandle proc(::opendir("/proc"));
  if (!proc) return;
  std::vector<pid_t> stopped;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    const std::string dir = "/proc/" + std::string(entry->d_name);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    Result<std::string> cmdline = readFile(dir + "/cmdline");
    if (cmdline.err || !mentions(cmdline.out, files)) continue;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) stopped.push_back(static_cast<pid_t>(pid));
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (pid_t pid : stopped)
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a killed process ends at once
}

}  // namespace kivo::util
