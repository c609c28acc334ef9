/*
 * Counts job outcomes under a mutex and tells the one caller that brings the pending count to zero
 * that the batch is over.
 */
#include "app/task/batch.hpp"

#include <atomic>

namespace kivo::task {

bool Batch::end(JobEnd how, int64_t saved) {
  std::lock_guard lock(mu_);
  switch (how) {
    case JobEnd::Done:
      ++report_.done;
      report_.bytesSaved += saved;
      break;
    case JobEnd::NotSmaller: ++report_.notSmaller; break;
    case JobEnd::Failed: ++report_.failed; break;
    case JobEnd::Withdrawn: ++report_.withdrawn; break;
  }
  return --pending_ == 0;
}

// Two images make the count 3; whichever comes last of their two ends and this call takes it to 0.
bool Batch::close() {
  std::lock_guard lock(mu_);
  return --pending_ == 0;
}

BatchPtr newBatch() {
  static std::atomic<uint64_t> last{0};
  return std::make_shared<Batch>(last.fetch_add(1) + 1);
}

}  // namespace kivo::task
