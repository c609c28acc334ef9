#include "app/cfg/cfg.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace kivo::cfg {

cfg CFG;

namespace {

std::string nonEmpty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  return value ? *value : std::string{};
}

// The user's private cache folder; /tmp only as a per-user last resort.
std::string defaultCacheDir(const EnvLookup& env, unsigned uid) {
  if (auto xdg = nonEmpty(env, "XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == '/')
    return util::joinPath(xdg, "kivo");
  if (auto home = nonEmpty(env, "HOME"); !home.empty()) return util::joinPath(home, ".cache/kivo");
  return fmt::format("/tmp/kivo-{}", uid);
}

// Go-style quoting of a string: double quotes, backslash escapes for what is not printable.
std::string quote(const std::string& s) {
  std::string out = "\"";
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

}  // namespace

cfg defaults(const EnvLookup& env, unsigned uid) {
  cfg c;
  c.CacheDir = defaultCacheDir(env, uid);
  std::string workspace = nonEmpty(env, kWorkspaceVariable);
  c.BinDir = workspace.empty() ? "src" : util::joinPath(workspace, "src");
  c.Debug = !nonEmpty(env, kDebugVariable).empty();
  return c;
}

void init() {
  CFG = defaults(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      ::getuid());
  if (CFG.Debug) log::setThreshold(log::Level::Debug);
}

std::string describe(const cfg& c) {
  return fmt::format("&cfg.cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", quote(c.CacheDir), quote(c.BinDir),
                     c.Debug);
}

}  // namespace kivo::cfg
