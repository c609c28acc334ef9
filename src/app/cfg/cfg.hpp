// The configuration record: written during start-up only, read by everyone afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kivo::cfg {

struct cfg {
  std::string CacheDir;  // root of backups and thumbnails
  std::string BinDir;    // folder of the external image tools
  bool Debug = false;    // set by a non-empty kivo_debug
};

extern cfg CFG;

// The workspace variable whose "src" subfolder is the default tool folder.
inline constexpr const char* kWorkspaceVariable = "KIVO_WORKSPACE";
inline constexpr const char* kDebugVariable = "kivo_debug";

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// What the file system holds of the places a default tool folder may be.
struct ToolPlaces {
  bool srcFolderPresent = true;  // a "src" folder in the working folder
  std::string installedTools;    // the tool folder of an installed kivo, beside its executable ("": none)
};

// The defaults and the debug switch as the environment gives them. The tool folder is the
// workspace's "src", else a "src" in the working folder, else the installed one, else "src".
cfg defaults(const EnvLookup& env, unsigned uid, const ToolPlaces& places = {});

// The places as they are for this process.
ToolPlaces toolPlaces();

// The server's own helper program `name`: beside its executable (a build folder), else in the
// helper folder of an installed kivo; "" when neither has it.
std::string helperProgram(const std::string& name);

// Fills CFG from the process environment and lowers the log threshold in debug mode.
void init();

// The record as "&cfg.cfg{CacheDir:"…", BinDir:"…", Debug:false}".
std::string describe(const cfg& c);

}  // namespace kivo::cfg
