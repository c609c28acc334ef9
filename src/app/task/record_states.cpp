/*
 * Derives a record's state from its fields. An empty backup decides first, since output-folder
 * records can carry a result too.
 */
#include "app/task/record_states.hpp"

namespace kivo::task {

RecordState stateOf(const BackupRecord& record) {
  if (record.backup.empty()) return record.settled ? RecordState::OutputSettled : RecordState::OutputPlacing;
  if (!record.result) return record.settled ? RecordState::Kept : RecordState::Begun;
  return record.settled ? RecordState::Settled : RecordState::Placing;
}

}  // namespace kivo::task
