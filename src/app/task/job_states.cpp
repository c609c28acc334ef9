/*
 * Keeps one status per image ID under a mutex. A new state replaces the whole entry, so an earlier
 * reason or code does not linger, and readers get a copy made under the lock.
 */
#include "app/task/job_states.hpp"

#include <array>

namespace kivo::task {

std::string_view jobStateName(JobState state) {
  // Indexed by the enumerator's value, so the order must match JobState.
  static constexpr std::array<std::string_view, 7> kNames{"idle",        "waiting", "running", "done",
                                                          "not_smaller", "failed",  "restored"};
  return kNames[static_cast<size_t>(state)];
}

void JobStates::set(const std::string& id, JobState state, std::string reason, std::string code) {
  std::lock_guard lock(mu_);
  states_[id] = {state, std::move(reason), std::move(code)};
}

JobStatus JobStates::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  return it == states_.end() ? JobStatus{} : it->second;
}

void JobStates::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  states_.erase(id);
}

}  // namespace kivo::task
