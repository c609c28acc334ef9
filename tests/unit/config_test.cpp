/*
 * Checks how the settings are derived from environment variables, a numeric id and what is known
 * about the tool folders. Each case feeds defaults() a lookup backed by a map, so the real
 * environment plays no part and the cases cannot affect each other. The last test pins the exact
 * text describe() produces, including its escaping.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/cfg/cfg.hpp"

using namespace kivo::cfg;

namespace {
// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// An absent name gives nullopt, which differs from a variable set to "".
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}
}  // namespace

TEST(Config, DefaultsFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string cacheDir, binDir;
    bool debug;
  } cases[] = {
      {{}, "/tmp/kivo-1000", "src", false},
      {{{"HOME", "/home/u"}}, "/home/u/.cache/kivo", "src", false},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/c"}}, "/c/kivo", "src", false},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "rel"}}, "/home/u/.cache/kivo", "src", false},
      {{{kWorkspaceVariable, "/ws/"}}, "/tmp/kivo-1000", "/ws/src", false},
      {{{kWorkspaceVariable, "/a/./b/../c:/d"}}, "/tmp/kivo-1000", "/a/c:/d/src", false},
      {{{kWorkspaceVariable, ""}}, "/tmp/kivo-1000", "src", false},
      {{{kDebugVariable, "0"}}, "/tmp/kivo-1000", "src", true},
      {{{kDebugVariable, "false"}}, "/tmp/kivo-1000", "src", true},
      {{{kDebugVariable, ""}}, "/tmp/kivo-1000", "src", false},
  };
  // The 1000 passed here reappears in /tmp/kivo-1000, used when no home or cache variable helps. A
  // relative XDG_CACHE_HOME is ignored, and any non-empty debug value, even "0", switches
  // debugging on.
  for (const auto& c : cases) {
    cfg got = defaults(envOf(c.env), 1000);
    EXPECT_EQ(got.CacheDir, c.cacheDir);
    EXPECT_EQ(got.BinDir, c.binDir);
    EXPECT_EQ(got.Debug, c.debug);
  }
}

TEST(Config, AnInstalledProgramFindsTheToolFolderBesideItLast) {
  const std::string installed = "/usr/lib/kivo/tools";
  struct Case {
    std::map<std::string, std::string> env;
    ToolPlaces places;
    std::string binDir;
  } cases[] = {
      {{}, {.srcFolderPresent = false, .installedTools = installed}, installed},
      {{}, {.srcFolderPresent = true, .installedTools = installed}, "src"},  // a src folder here first
      {{{kWorkspaceVariable, "/ws"}}, {.srcFolderPresent = false, .installedTools = installed}, "/ws/src"},
      {{{kWorkspaceVariable, ""}}, {.srcFolderPresent = false, .installedTools = installed}, installed},
      {{}, {.srcFolderPresent = false, .installedTools = ""}, "src"},  // not installed: as before
  };
  for (const auto& c : cases)
    EXPECT_EQ(defaults(envOf(c.env), 1000, c.places).BinDir, c.binDir) << c.places.srcFolderPresent;
}

TEST(Config, DescribedLikeAGoRecord) {
  EXPECT_EQ(describe({"/tmp", "src", false}), "&cfg.cfg{CacheDir:\"/tmp\", BinDir:\"src\", Debug:false}");
  EXPECT_EQ(describe({"a\"b\\c", "", true}), "&cfg.cfg{CacheDir:\"a\\\"b\\\\c\", BinDir:\"\", Debug:true}");
}
