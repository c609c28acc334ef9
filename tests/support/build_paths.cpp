/*
 * Turns path macros set at compile time into strings callers borrow by reference; the two API
 * paths are joined from the source root on each call.
 */
#include "support/build_paths.hpp"

namespace kivo::testing {

const std::string& kivoBinary() {
  // Built on first call, so it is ready even during another file's static initialisation.
  static const std::string path = KIVO_BINARY;
  return path;
}

const std::string& httpProbe() {
  static const std::string path = KIVO_HTTP_PROBE;
  return path;
}

const std::string& toolsDir() {
  static const std::string path = KIVO_TOOLS_DIR;
  return path;
}

const std::string& sourceDir() {
  static const std::string path = KIVO_SOURCE_DIR;
  return path;
}

const std::string& buildDir() {
  static const std::string path = KIVO_BUILD_DIR;
  return path;
}

const std::string& cmakeCommand() {
  static const std::string path = KIVO_CMAKE;
  return path;
}

// Returned by value, since a reference to the joined temporary would dangle.
std::string apiDocument() { return sourceDir() + "/src/app/web/assets/openapi.json"; }
std::string apiChecker() { return sourceDir() + "/tests/support/openapi_check.py"; }

}  // namespace kivo::testing
