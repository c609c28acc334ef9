// A small file per backup in the cache's "records" folder, beside the journal: it names the
// image's path and the hashes of its original and its result, so that a backup stays findable
// when the journal that knew it is lost or damaged. A journal started afresh takes them up again.
#pragma once

#include <string>
#include <vector>

#include "app/task/backup_journal.hpp"
#include "app/util/error.hpp"

namespace kivo::task {

inline constexpr std::string_view kRecordFolder = "records";

// Written durably under the backup's name, replacing an older one.
Error writeSideRecord(const BackupRecord& record);
// The side record follows its backup to another name.
Error renameSideRecord(const std::string& from, const std::string& to);
void removeSideRecord(const std::string& backup);
bool hasSideRecord(const std::string& backup);
// Every side record that can be read; those that cannot are logged and kept.
std::vector<BackupRecord> readSideRecords();

// The cache's sub-folder, when it exists (and passes the checks of privateCacheFolder); "" when it
// does not: a look at the cache makes no folder.
std::string existingCacheFolder(std::string_view sub);

}  // namespace kivo::task
