// Whole-file reads and writes with the usual "op path: reason" errors.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "app/util/error.hpp"

namespace kivo::util {

// The file's entire content.
Result<std::string> readFile(const std::string& path);

// Writes all of data to fd, going on after interruptions; name is the file's name for the error.
// Standard output and error are written the same way by callers that ignore the error.
Error writeAll(int fd, std::string_view data, std::string_view name);

// Makes data the file's entire content: created with mode (less the umask) when missing,
// truncated when present.
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace kivo::util
