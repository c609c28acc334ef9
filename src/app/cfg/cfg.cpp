/*
 * Works out the cache folder, the tool folder and the debug switch, and keeps them in one
 * process-wide record. init probes the file system through toolPlaces, then hands the result, the
 * environment and the user id to defaults, which itself reads nothing but its arguments. The whole
 * record is replaced there, so init has to run before command-line values are written into it.
 */
#include "app/cfg/cfg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace kivo::cfg {

cfg CFG;

namespace {

// Unset and empty variables look the same to callers: both give "".
std::string nonEmpty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  return value ? *value : std::string{};
}

// The user's private cache folder; /tmp only as a per-user last resort.
std::string defaultCacheDir(const EnvLookup& env, unsigned uid) {
  // A relative XDG_CACHE_HOME is passed over: with "cache" there and HOME=/home/u, the result is
  // /home/u/.cache/kivo.
  if (auto xdg = nonEmpty(env, "XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == '/')
    return util::joinPath(xdg, "kivo");
  if (auto home = nonEmpty(env, "HOME"); !home.empty()) return util::joinPath(home, ".cache/kivo");
  return fmt::format("/tmp/kivo-{}", uid);
}

// Go-style quoting of a string: double quotes, backslash escapes for what is not printable.
std::string quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, because as negative chars the bytes from 0x80 up would pass the < 0x20 test and be
  // escaped; this way UTF-8 text stays readable, while 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of the running executable, links resolved; "" when the system does not say.
std::string executableFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long path without an error, so a completely filled buffer counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
  path.resize(static_cast<size_t>(n));
  return util::dirName(path);
}

std::string defaultBinDir(const EnvLookup& env, const ToolPlaces& places) {
  if (std::string workspace = nonEmpty(env, kWorkspaceVariable); !workspace.empty())
    return util::joinPath(workspace, "src");
  // With neither folder present the answer is still "src", relative to the working folder.
  if (places.srcFolderPresent || places.installedTools.empty()) return "src";
  return places.installedTools;
}

}  // namespace

ToolPlaces toolPlaces() {
  ToolPlaces places{.srcFolderPresent = isFolder("src")};
  if (std::string exe = executableFolder(); !exe.empty()) {
    std::string installed = util::joinPath(exe, KIVO_TOOLS_FROM_BINARY);
    if (isFolder(installed)) places.installedTools = installed;
  }
  return places;
}

std::string helperProgram(const std::string& name) {
  const std::string exe = executableFolder();
  if (exe.empty()) return "";
  // The first executable match wins, so a build folder's helper hides an installed one.
  for (const std::string& place :
       {util::joinPath(exe, name), util::joinPath(exe, KIVO_HELPERS_FROM_BINARY "/" + name)})
    if (::access(place.c_str(), X_OK) == 0) return place;
  return "";
}

cfg defaults(const EnvLookup& env, unsigned uid, const ToolPlaces& places) {
  cfg c;
  c.CacheDir = defaultCacheDir(env, uid);
  c.BinDir = defaultBinDir(env, places);
  // Any non-empty value switches debugging on, even "0".
  c.Debug = !nonEmpty(env, kDebugVariable).empty();
  return c;
}

void init() {
  CFG = defaults(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      ::getuid(), toolPlaces());
  if (CFG.Debug) log::setThreshold(log::Level::Debug);
}

std::string describe(const cfg& c) {
  return fmt::format("&cfg.cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", quote(c.CacheDir), quote(c.BinDir),
                     c.Debug);
}

}  // namespace kivo::cfg
