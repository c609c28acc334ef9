#include "app/task/dispatcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/task/errors.hpp"
#include "app/util/log.hpp"

namespace kivo::task {

int defaultParallel() {
  const double processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(processors - 1, 1.0));
}

Dispatcher::Dispatcher(int parallel, const CompressHooks& hooks)
    : hooks_(hooks), workers_(std::max(parallel, 1) + 1) {}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Dispatcher::start() {
  // Made once, here: a job never needs a thread that the system may refuse later.
  threads_.reserve(static_cast<size_t>(workers_));
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { ForeverDoCompress(); });
}

bool Dispatcher::stop(std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  changed_.notify_all();
  return changed_.wait_for(lock, patience, [this] { return running_.empty(); });
}

void Dispatcher::ForeverDoCompress() {
  for (;;) {
    ImagePtr image;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return stopping_ || !waitingQueue_.empty(); });
      if (stopping_) return;
      image = waitingQueue_.Pop();
      running_.emplace(image.get(), std::vector<Command>{});
    }
    doCompress(image);
    finishJob(image);
  }
}

void Dispatcher::doCompress(const ImagePtr& image) {
  log::info("[task] compress ... {}", image->Path);
  noteState(image, JobState::Running);
  hooks_.OnCompressStart(image);
  if (Error err = image->Compress()) {
    const bool larger = err == ErrorCompressLarger;
    const std::string reason = larger ? "the result is not smaller than the original" : err.message();
    // The state first: whoever reads the log line and then asks for the state sees the outcome.
    noteState(image, larger ? JobState::NotSmaller : JobState::Failed, reason);
    log::info("[task] compress !!! {} {}", image->Path, err);
    // The code for clients that know only the codes; the reason for those that show it.
    hooks_.OnCompressFailed(image, larger ? ErrorCompressLarger : ErrorCompressFailed, reason);
    return;
  }
  const std::string compressed = image->CompressedImagePath();
  struct stat st;
  if (::stat(compressed.c_str(), &st) != 0) {
    Error err = SysError("stat", compressed, errno);
    noteState(image, JobState::Failed, err.message());
    log::info("[task] compress !!! {} {}", image->Path, err);
    hooks_.OnCompressFailed(image, ErrorCompressFileFailed, err.message());
    return;
  }
  noteState(image, JobState::Done);
  log::info("[task] compress >>> {} {}", image->Path, static_cast<int64_t>(st.st_size));
  hooks_.OnCompressSuccess(image);
}

void Dispatcher::finishJob(const ImagePtr& image) {
  bool queued = false;
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(image.get());
      if (it->second.empty()) {
        // Queued and let go in one step, so that no worker starts it while it is still held.
        if (queued) waitingQueue_.Append(image);
        running_.erase(it);
        changed_.notify_all();
        return;
      }
      commands.swap(it->second);
    }
    for (const Command& command : commands) applyHeld(image, command, queued);
  }
}

// The same steps as a command that was not held back, with the queue as the commands would have
// left it: a compression held back puts the image in line only once the last command is applied.
// A removal is the last command an image gets: it has left the registry.
void Dispatcher::applyHeld(const ImagePtr& image, const Command& command, bool& queued) {
  if (const auto* compress = std::get_if<CompressCommand>(&command)) {
    image->attachOption(compress->option);
    queued = true;
    noteState(image, JobState::Waiting);
  } else if (std::holds_alternative<RestoreCommand>(command)) {
    restoreNow(image, std::exchange(queued, false));
  } else {
    dropNow(image, std::exchange(queued, false));
  }
}

void Dispatcher::compress(const ImagePtr& image, std::shared_ptr<const Option> option) {
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(image.get()); it != running_.end()) {
      it->second.emplace_back(CompressCommand{std::move(option)});
      return;
    }
    // No job holds the image, and none can start while mu_ is held: this does not wait.
    image->attachOption(std::move(option));
    waitingQueue_.Append(image);
    jobStates_.set(image->ID, JobState::Waiting);  // before a worker can say it runs
  }
  changed_.notify_one();
}

void Dispatcher::restore(const ImagePtr& image) {
  bool wasWaiting = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(image.get()); it != running_.end()) {
      it->second.emplace_back(RestoreCommand{});
      return;
    }
    // Off the queue, the image cannot start while it is restored; commands come one at a time.
    wasWaiting = waitingQueue_.Remove(image);
  }
  restoreNow(image, wasWaiting);
}

std::optional<bool> Dispatcher::detach(const ImagePtr& image) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(image.get()); it != running_.end()) {
    it->second.emplace_back(RemoveCommand{});
    return std::nullopt;
  }
  return waitingQueue_.Remove(image);
}

void Dispatcher::restoreNow(const ImagePtr& image, bool wasWaiting) {
  // A merely waiting image answers "not compressed", which is fine; a refusal is worth a line.
  Error err = image->Restore();
  if (err && err != errorNotCompressed) log::info("[task] restore !!! {} {}", image->Path, err);
  if (wasWaiting) {
    // Taken off the queue, an image that was never compressed is idle again.
    noteState(image, !err ? JobState::Restored : err == errorNotCompressed ? JobState::Idle : JobState::Done);
    hooks_.OnCompressWithdrawn(image, "restored");
  } else if (!err) {
    noteState(image, JobState::Restored);
  }
}

void Dispatcher::dropNow(const ImagePtr& image, bool wasWaiting) {
  jobStates_.forget(image->ID);
  if (wasWaiting) hooks_.OnCompressWithdrawn(image, "removed");
  image->dropCacheFiles();
}

void Dispatcher::noteState(const ImagePtr& image, JobState state, std::string reason) {
  jobStates_.set(image->ID, state, std::move(reason));
}

JobStatus Dispatcher::status(const std::string& id) const { return jobStates_.get(id); }

}  // namespace kivo::task
