// A backup is put back only when its bytes are proven to be the original's: the original's size
// and SHA-256 are taken while the backup is written, and checked again before it comes back. A
// backup cut short, edited, or replaced by a link or another file is refused.
#pragma once

#include <cstdint>
#include <string>

#include "app/util/error.hpp"
#include "app/util/unique_fd.hpp"

namespace kivo::task {

struct OriginalProof {
  int64_t size = -1;   // -1: unknown, nothing is proven
  std::string sha256;  // empty for a backup recorded before hashes were: its size alone is checked
};

// Copies the backup into dst (from its start), then checks the bytes copied against the proof:
// the caller must not use dst unless this succeeds.
Error copyProvenBackup(const std::string& backup, const OriginalProof& proof, int dst,
                       const std::string& dstName);

// The backup opened for reading (at its start) after its whole content was checked.
Result<util::UniqueFd> openProvenBackup(const std::string& backup, const OriginalProof& proof);

}  // namespace kivo::task
