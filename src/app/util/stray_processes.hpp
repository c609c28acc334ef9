// Processes a server left running when it was killed: its image tools go on without it, and one
// that still writes a scratch file would make it again after the next start has deleted it.
#pragma once

#include <string>
#include <vector>

namespace kivo::util {

// Stops (SIGKILL) the image tools that a server killed before this one started left at work on its
// scratch files, and waits a little for them to be gone. Only a process that is all of these is
// stopped: this user's; running a program of toolFolder (a script of it run by its interpreter
// included); started before this process; with an argument that names one of the files (as an
// argument of its own or after "="). Its process group goes with it when it leads one, as every
// tool does, so that whatever the tool started goes too. Anything else that names a scratch file,
// a `tail -f` of it say, is left alone; so is everything when toolFolder is empty (tools looked up
// on PATH cannot be told from the user's own programs).
void stopStrayTools(const std::string& toolFolder, const std::vector<std::string>& files);

}  // namespace kivo::util
