// A batch: the images one compression request queued, counted until the last of their jobs ends,
// so that a client learns when its request is over and how it went.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace kivo::task {

// How a batch went, reported once its last job has ended.
struct BatchReport {
  uint64_t id = 0;
  int64_t done = 0;
  int64_t notSmaller = 0;
  int64_t failed = 0;
  int64_t withdrawn = 0;   // taken off the queue (restored, removed, cancelled) or stopped while running
  int64_t bytesSaved = 0;  // what the done ones saved together
};

enum class JobEnd { Done, NotSmaller, Failed, Withdrawn };

class Batch {
 public:
  // Open until close(): the request may still add images, so it cannot be over yet.
  explicit Batch(uint64_t id) { report_.id = id; }

  void add() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  // The end of one of its jobs; true when that was the last one and the batch is closed.
  bool end(JobEnd how, int64_t saved = 0);
  // The request has added all its images; true when none is pending.
  bool close();
  BatchReport report() const {
    std::lock_guard lock(mu_);
    return report_;
  }

 private:
  mutable std::mutex mu_;
  int64_t pending_ = 1;  // the request's own count, dropped by close()
  BatchReport report_;
};

using BatchPtr = std::shared_ptr<Batch>;

// A new batch with the next number of the process (1, 2, ...).
BatchPtr newBatch();

}  // namespace kivo::task
