// The states a record of the backup journal goes through, as its columns store them (the layout
// never changes for them: a record's state is read from whether it has a backup, a result and the
// settled mark). Each write of the journal is one transition; recovery reads the state of every
// record that a crash left unsettled and finishes it from the files.
//
//   replacing in place:  Begun ─noteResult→ Placing ─settle→ Settled ─beginRestore→ Placing ─drop→ gone
//                          │  └─settle (a failure keeps the backup)→ Kept ─restart→ Begun
//                          └─drop (the fresh backup goes)→ gone
//   into an output folder: OutputPlacing ─settle→ OutputSettled ─drop→ gone
//
// A restore under way is stored as Placing: either way the image is on its way from one version
// to the other, and the files tell which one it holds. So does a settled record whose last step
// failed (a restore refused, a compression whose put-back failed): the files, not the record, say
// whether its result is still in place.
#pragma once

#include "app/task/backup_journal.hpp"

namespace kivo::task {

enum class RecordState {
  Begun,    // the backup is being written, or the tools run: the image is untouched
  Placing,  // the result (or, restoring, the original) is taking the image's place
  // The result was in place when last written, and the backup holds the original; an include
  // takes the compression up only while the file still holds that result.
  Settled,
  Kept,           // a failure kept the backup for the next attempt, with no result in place
  OutputPlacing,  // a result on its way into an output folder
  OutputSettled,  // a result in an output folder; the image was never touched
};

RecordState stateOf(const BackupRecord& record);

// While Placing into a file with several links: the bytes are written into the file itself, so
// that a crash can leave it holding neither version.
inline bool writtenInPlace(const BackupRecord& record) {
  return record.result && record.result->mtimeNs == kUnknownTime;
}

}  // namespace kivo::task
