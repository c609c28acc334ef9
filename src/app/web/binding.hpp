// Request bodies: the first JSON value of the body decoded into a request record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/task/task_image.hpp"
#include "app/util/error.hpp"

namespace kivo::web {

struct PathList {
  std::vector<std::string> Paths;  // "paths"
};

struct IDList {
  std::vector<std::string> IDs;  // "ids"
};

struct IDsAndOption {
  std::vector<std::string> IDs;  // "ids"
  task::Option Option;           // "option"
  // Keys that name no field, as written: "output_dir" of the body, "option.keepdate" of the option.
  std::vector<std::string> Ignored;
};

// Keys match exactly, else regardless of letter case; unknown keys are ignored; a missing key or
// null leaves the field empty. Fails on an empty body ("EOF"), text that is not JSON, a top level
// that is neither an object nor null, and a value of the wrong type.
Error bindJson(std::string_view body, PathList& out);
Error bindJson(std::string_view body, IDList& out);
Error bindJson(std::string_view body, IDsAndOption& out);

}  // namespace kivo::web
