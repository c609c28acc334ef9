// What a client sees of each image's compression jobs: the state of its latest job, and why a
// failed one failed. A client that lost the event channel rebuilds its view from these.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo::task {

enum class JobState { Idle, Waiting, Running, Done, NotSmaller, Failed, Restored };

// "idle", "waiting", "running", "done", "not_smaller", "failed", "restored".
std::string_view jobStateName(JobState state);

struct JobStatus {
  JobState state = JobState::Idle;
  std::string reason;  // with Failed: a short text for people, e.g. "file is read-only"
  std::string code;    // with Failed and NotSmaller: the reason's code for programs (failure_codes)
};

class JobStates {
 public:
  void set(const std::string& id, JobState state, std::string reason = {}, std::string code = {});
  // Idle for an image that never had a job.
  JobStatus get(const std::string& id) const;
  void forget(const std::string& id);

 private:
  mutable std::mutex mu_;                              // guards states_; taken last, after any other lock
  std::unordered_map<std::string, JobStatus> states_;  // only images that ever had a job
};

}  // namespace kivo::task
