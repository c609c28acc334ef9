// A small file per scratch name in the cache's "scratch" folder, written before the scratch file
// is made and deleted once it is gone: the journal's scratch rows once more, apart from the
// journal, so that a start whose journal was lost or damaged still finds what a crash left beside
// the images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"

namespace kivo::task {

inline constexpr std::string_view kScratchRecordFolder = "scratch";

// Before the scratch file exists. Not flushed to disk: the journal, which holds the same name
// durably, is the record a power cut leaves; this one serves when the journal itself is gone.
Error recordScratch(const std::string& path);
void forgetScratchRecord(const std::string& path);
// The names on record, read at start before anything is written; each record is deleted with
// what it names (clearScratchRecords), once that is gone.
std::vector<std::string> recordedScratch();
void clearScratchRecords();

}  // namespace kivo::task
