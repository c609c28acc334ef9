// The compression and restore commands: they put images on the waiting queue or take them off.
#include "app/task/task_manager.hpp"

#include "app/task/errors.hpp"
#include "app/util/log.hpp"

namespace kivo::task {

// Commands run one at a time (commandMu_), so the images of one command enter the queue together
// and in order. They wait for a running compression of an image without the registry's lock, so
// listings, lookups and includes go on meanwhile.

void TaskManager::Compress(const std::vector<std::string>& ids, std::shared_ptr<const Option> option) {
  std::lock_guard command(commandMu_);
  for (const ImagePtr& image : ids.empty() ? allImages() : lookupAll(ids)) {
    image->AttachOption(option);
    std::lock_guard states(statesMu_);  // its job must not start (and say so) before this says waiting
    waitingQueue_.Append(image);
    jobStates_.set(image->ID, JobState::Waiting);
  }
}

void TaskManager::Restore(const std::vector<std::string>& ids) {
  std::lock_guard command(commandMu_);
  for (const ImagePtr& image : lookupAll(ids)) {
    // A merely waiting image answers "not compressed", which is fine; a refusal is worth a line.
    Error err = image->Restore();
    if (err && err != errorNotCompressed) log::info("[task] restore !!! {} {}", image->Path, err);
    // Taken off the queue, an image that was never compressed is idle again.
    const JobState after = !err ? JobState::Restored : err == errorNotCompressed ? JobState::Idle : JobState::Done;
    if (!withdraw(image, "restored", after) && !err) noteState(image, JobState::Restored);
  }
}

void TaskManager::Remove(const std::vector<std::string>& ids) {
  std::lock_guard command(commandMu_);
  std::vector<ImagePtr> removed;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      ImagePtr image = lookup(id);
      if (!image) continue;
      withdraw(image, "removed", std::nullopt);
      unregister(image);
      removed.push_back(std::move(image));
    }
  }
  for (const ImagePtr& image : removed) {
    jobStates_.forget(image->ID);
    image->DropCacheFiles();  // waits for a running compression
  }
}

bool TaskManager::withdraw(const ImagePtr& image, std::string_view why, std::optional<JobState> after) {
  {
    std::lock_guard states(statesMu_);
    if (waitingQueue_.IndexOf(image) < 0) return false;
    waitingQueue_.Remove(image);
    if (after) jobStates_.set(image->ID, *after);  // before the event, which counts in "seq"
  }
  OnCompressWithdrawn(image, why);
  return true;
}

std::vector<ImagePtr> TaskManager::lookupAll(const std::vector<std::string>& ids) {
  std::vector<ImagePtr> found;
  std::lock_guard lock(mu_);
  for (const std::string& id : ids)
    if (ImagePtr image = lookup(id)) found.push_back(std::move(image));
  return found;
}

std::vector<std::pair<ImagePtr, JobStatus>> TaskManager::States() {
  std::vector<std::pair<ImagePtr, JobStatus>> states;
  for (ImagePtr& image : allImages()) {
    JobStatus status = jobStates_.get(image->ID);
    states.emplace_back(std::move(image), std::move(status));
  }
  return states;
}

std::vector<ImagePtr> TaskManager::allImages() {
  std::vector<ImagePtr> all;
  std::lock_guard lock(mu_);
  all.reserve(path2image_.size());
  id2image_.forEach([&all](const ImagePtr& image) { all.push_back(image); });
  return all;
}

}  // namespace kivo::task
