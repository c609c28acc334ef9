// Processes a server left running when it was killed: its image tools go on without it, and one
// that still writes a scratch file would make it again after the next start has deleted it.
#pragma once

#include <string>
#include <vector>

namespace kivo::util {

// Stops (SIGKILL) every process of this user whose arguments name one of the files (as an
// argument of its own or after "="), and waits a little for them to be gone.
void stopProcessesNaming(const std::vector<std::string>& files);

}  // namespace kivo::util
