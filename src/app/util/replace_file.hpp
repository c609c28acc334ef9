// How a finished scratch file takes the place of its destination without ever leaving the
// destination half-written, and without replacing a version of it that nobody has seen.
#pragma once

#include <sys/types.h>

#include <string>

#include "app/util/error.hpp"
#include "app/util/temp_file.hpp"
#include "app/util/user_file.hpp"

namespace kivo::util {

// What the destination must be at the moment it is replaced. It is checked once everything else is
// ready, right before the rename: the window in which a change can slip through is one stat and
// one rename wide.
struct Destination {
  enum class Must { BeAnything, BeAbsent, BeVersion };
  Must must = Must::BeAnything;
  FileIdentity version{};   // with BeVersion
  bool changeTime = false;  // with BeVersion: the change time must match too (see FileIdentity)
};

// The answer when the destination is no longer the version it must be (or is gone).
extern const Error ErrDestinationChanged;

struct ReplaceRules {
  // The file whose owner, extended attributes and permission bits the new file takes over; empty
  // means the destination itself. When that file does not exist, newFileMode applies.
  std::string attributesFrom;
  mode_t newFileMode = 0600;
  // A destination with several hard links gets the new bytes written into it, so that every link
  // sees them. That write is not atomic: only for a destination whose old bytes are safe elsewhere.
  bool keepHardLinks = false;
  Destination destination;
};

struct Replaced {
  Error err;
  bool destinationChanged = false;  // also true when a failure left the destination damaged
  FileIdentity written{};           // without err: the destination as it was written
};

// tmp must lie in dest's folder, and dest must have its symbolic links followed (followLinks),
// or the rename would replace the link instead of the file it leads to.
Replaced replaceFile(TempFile& tmp, const std::string& dest, const ReplaceRules& rules);

}  // namespace kivo::util
