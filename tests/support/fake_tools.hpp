// Stand-ins for the external image tools: small /bin/sh scripts with a chosen exit code, standard
// output and standard error, which also record how they were started.
#pragma once

#include <string>
#include <vector>

#include "app/util/img/execute.hpp"

namespace kivo::testing {

struct FakeTool {
  int exitCode = 0;
  std::string out;     // printed on standard output (text without NUL bytes)
  std::string err;     // printed on standard error
  std::string script;  // shell lines run first, e.g. "cp \"$1\" \"$4\"" or "kill -TERM $$"
};

// One start of a fake tool as it saw it.
struct RecordedCall {
  std::string cwd;  // physical working directory
  // The arguments; the first is the path that was executed, which a script sees in place of the
  // argv[0] it was given (see installShellTool for the real one).
  std::vector<std::string> argv;
};

// Writes the executable script dir/name.
void installFakeTool(const std::string& dir, const std::string& name, const FakeTool& tool = {});

// Makes dir/name a link to /bin/sh. Started with "-c", "<script>", the script sees the argv[0] it
// was given as $0, which a script file cannot.
void installShellTool(const std::string& dir, const std::string& name);

// Every start of dir/name so far, oldest first; empty when it never ran.
std::vector<RecordedCall> recordedCalls(const std::string& dir, const std::string& name);

// The text as one single-quoted shell word.
std::string shellQuote(const std::string& text);

// Stand-ins whose result must be a real picture of the image (a result is decoded before it
// counts): shell lines that print, as cjpeg-mod does, a smaller JPEG of the picture named by the
// last argument (the built cjpeg-mod at a low quality); the bytes they print for the JPEG at path;
// and shell lines that write, as cwebp does ("-o OUTPUT -- SOURCE"), a small WebP of the source.
std::string smallerJpegScript();
std::string smallerJpegOf(const std::string& path);
std::string smallWebpScript();
// Writes some real JPEG (the same picture each time) at path, for tests that need any picture;
// and the size of the smaller JPEG that smallerJpegScript makes of it.
void writeSomeJpeg(const std::string& path);
size_t smallerSizeOfSomeJpeg();

// Runs the tools of dir, without limits, for one scope; afterwards tools are looked up on PATH
// again, as before start-up.
class ScopedBinDir {
 public:
  explicit ScopedBinDir(std::string dir) { img::configureTools({.folder = std::move(dir)}); }
  ~ScopedBinDir() { img::configureTools({}); }
  ScopedBinDir(const ScopedBinDir&) = delete;
  ScopedBinDir& operator=(const ScopedBinDir&) = delete;
};

// What one run of a tool of the built tool folder gave.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs name from toolsDir() with args and waits for it; a tool that cannot start or does not exit
// normally fails the test.
ToolRun runBuiltTool(const std::string& name, const std::vector<std::string>& args);

}  // namespace kivo::testing
