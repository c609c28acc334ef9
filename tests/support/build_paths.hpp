// Where this build's programs and this checkout's files are. The paths are compiled into
// build_paths.cpp alone, so that every other test file compiles the same in any checkout and a
// second clone of the tree finds it in the compiler cache.
#pragma once

#include <string>

namespace kivo::testing {

const std::string& kivoBinary();    // the server as built
const std::string& httpProbe();     // kivo_http_probe, the client run as another account
const std::string& toolsDir();      // the tool folder the build lays out
const std::string& sourceDir();     // the checkout's root
const std::string& buildDir();      // the build folder
const std::string& cmakeCommand();  // the cmake that configured it

// The OpenAPI document the server carries, and the script that checks answers against it.
std::string apiDocument();
std::string apiChecker();

}  // namespace kivo::testing
