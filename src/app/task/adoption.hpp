// Undo across restarts: a file found by an include that still holds a result an earlier run of the
// server wrote in place, with that compression's backup still in the cache, is registered as
// compressed, so that a restore gives its original back; so is one whose result in an output
// folder is still as written, so that a restore deletes it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/task/backup_journal.hpp"
#include "app/util/grep_images.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {

struct Adoption {
  BackupRecord record;
  std::string backupFile;
  util::FileIdentity result;  // the file as it was checked
};

// The found files that hold a result on record, by path. Costs nothing when the journal has no
// finished compression, and a hash only of a file whose size matches a result.
std::map<std::string, Adoption> findAdoptions(const std::vector<util::FoundImage>& found);

// Conversions to WebP in place under the included paths: their image's own file is gone (the
// original is in the backup, the result beside it), so no scan finds them. Those whose result is
// still as written are added to found (in byte order) and to adoptions, under the path they were
// compressed under.
void addConversions(const std::vector<std::string>& included, std::vector<util::FoundImage>& found,
                    std::map<std::string, Adoption>& adoptions);

}  // namespace kivo::task
