#include "app/task/dispatcher.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/task/errors.hpp"
#include "app/task/failure_codes.hpp"
#include "app/util/img/process.hpp"
#include "app/util/log.hpp"

namespace kivo::task {

int defaultParallel() {
  // The cores this process may run on (a CPU set or a container's limit), not all the machine has.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int processors = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? CPU_COUNT(&allowed)
                             : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(processors - 1, 1);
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
    std::shared_ptr<std::atomic<bool>> cancelled;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return stopping_ || !waitingQueue_.empty(); });
      if (stopping_) return;
      image = waitingQueue_.Pop();
      cancelled = running_.emplace(image.get(), Job{}).first->second.cancelled;
    }
    const JobResult result = doCompress(image, *cancelled);
    settle(image, result.end, result.saved);
    finishJob(image);
  }
}

Dispatcher::JobResult Dispatcher::doCompress(const ImagePtr& image, const std::atomic<bool>& cancelled) {
  log::info("[task] compress ... {}", image->Path);
  noteState(image, JobState::Running);
  hooks_.OnCompressStart(image);
  // A cancel stops the tools this thread runs for the job; one before the job began runs none.
  img::setThreadCancelFlag(&cancelled);
  Error err = cancelled.load() ? ErrJobCancelled : image->Compress();
  img::setThreadCancelFlag(nullptr);
  if (err) return reportFailure(image, err, cancelled.load());
  const std::string compressed = image->CompressedImagePath();
  struct stat st;
  if (::stat(compressed.c_str(), &st) != 0) {
    Error err = SysError("stat", compressed, errno);
    noteState(image, JobState::Failed, err.message(), "invalid_result");
    log::info("[task] compress !!! {} {}", image->Path, err);
    hooks_.OnCompressFailed(image, ErrorCompressFileFailed, err.message(), "invalid_result");
    return {JobEnd::Failed, 0};
  }
  noteState(image, JobState::Done);
  log::info("[task] compress >>> {} {}", image->Path, static_cast<int64_t>(st.st_size));
  hooks_.OnCompressSuccess(image);
  return {JobEnd::Done, image->OriginalSize - image->CompressedSize.load()};
}

Dispatcher::JobResult Dispatcher::reportFailure(const ImagePtr& image, const Error& err, bool cancelled) {
  // Stopped on request: whatever the tool said on its way out, the image is as it was before.
  if (cancelled) {
    noteState(image, stateBefore(image));
    log::info("[task] compress xxx {} {}", image->Path, ErrJobCancelled);
    hooks_.OnCompressFailed(image, ErrorCompressFailed, ErrJobCancelled.message(), "cancelled");
    return {JobEnd::Withdrawn, 0};
  }
  const bool larger = err == ErrorCompressLarger;
  const std::string reason = larger ? "the result is not smaller than the original" : err.message();
  const std::string code(failureCode(err));
  // The state first: whoever reads the log line and then asks for the state sees the outcome.
  noteState(image, larger ? JobState::NotSmaller : JobState::Failed, reason, code);
  log::info("[task] compress !!! {} {}", image->Path, err);
  // The error for clients that know only the old codes; the reason for people, the code for programs.
  hooks_.OnCompressFailed(image, larger ? ErrorCompressLarger : ErrorCompressFailed, reason, code);
  return {larger ? JobEnd::NotSmaller : JobEnd::Failed, 0};
}

void Dispatcher::settle(const ImagePtr& image, JobEnd how, int64_t saved) {
  BatchPtr batch;
  {
    std::lock_guard lock(mu_);
    auto it = batchOf_.find(image.get());
    if (it == batchOf_.end()) return;
    batch = std::move(it->second);
    batchOf_.erase(it);
  }
  endInBatch(batch, how, saved);
}

void Dispatcher::endInBatch(const BatchPtr& batch, JobEnd how, int64_t saved) {
  if (batch->end(how, saved)) hooks_.OnBatchDone(batch->report());
}

void Dispatcher::closeBatch(const BatchPtr& batch) {
  if (batch->close()) hooks_.OnBatchDone(batch->report());
}

void Dispatcher::finishJob(const ImagePtr& image) {
  bool queued = false;
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(image.get());
      if (it->second.held.empty()) {
        // Queued and let go in one step, so that no worker starts it while it is still held.
        if (queued) waitingQueue_.Append(image);
        running_.erase(it);
        changed_.notify_all();
        return;
      }
      commands.swap(it->second.held);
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
    {
      std::lock_guard lock(mu_);
      batchOf_[image.get()] = compress->batch;
    }
    queued = true;
    noteState(image, JobState::Waiting);
  } else if (std::holds_alternative<RestoreCommand>(command)) {
    restoreNow(image, std::exchange(queued, false));
  } else {
    dropNow(image, std::exchange(queued, false));
  }
}

bool Dispatcher::compress(const ImagePtr& image, std::shared_ptr<const Option> option,
                          const BatchPtr& batch) {
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(image.get()); it != running_.end()) {
      std::vector<Command>& held = it->second.held;
      // Already to be queued again: it stays so, with the newer option, like a waiting image.
      if (!held.empty())
        if (auto* last = std::get_if<CompressCommand>(&held.back())) {
          last->option = std::move(option);
          return false;
        }
      held.emplace_back(CompressCommand{std::move(option), batch});
      batch->add();
      return true;
    }
    // No job holds the image, and none can start while mu_ is held: this does not wait.
    image->attachOption(std::move(option));
    if (waitingQueue_.contains(image)) return false;
    waitingQueue_.Append(image);
    batchOf_[image.get()] = batch;
    batch->add();
    jobStates_.set(image->ID, JobState::Waiting);  // before a worker can say it runs
  }
  changed_.notify_one();
  return true;
}

void Dispatcher::cancel(const ImagePtr& image) {
  std::vector<BatchPtr> dropped;
  bool wasWaiting = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(image.get()); it != running_.end()) {
      it->second.cancelled->store(true);
      std::erase_if(it->second.held, [&dropped](Command& command) {
        auto* compress = std::get_if<CompressCommand>(&command);
        if (compress) dropped.push_back(std::move(compress->batch));
        return compress != nullptr;
      });
    } else {
      wasWaiting = waitingQueue_.Remove(image);
    }
  }
  for (const BatchPtr& batch : dropped) endInBatch(batch, JobEnd::Withdrawn);
  if (!wasWaiting) return;
  noteState(image, stateBefore(image));
  hooks_.OnCompressWithdrawn(image, "cancelled");
  settle(image, JobEnd::Withdrawn);
}

void Dispatcher::restore(const ImagePtr& image) {
  bool wasWaiting = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(image.get()); it != running_.end()) {
      it->second.held.emplace_back(RestoreCommand{});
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
    it->second.held.emplace_back(RemoveCommand{});
    return std::nullopt;
  }
  return waitingQueue_.Remove(image);
}

void Dispatcher::restoreNow(const ImagePtr& image, bool wasWaiting) {
  const bool wasCompressed = image->IsCompressed.load();
  // A merely waiting image answers "not compressed", which is fine; a refusal is worth a line.
  Error err = image->Restore();
  if (err && err != errorNotCompressed) log::info("[task] restore !!! {} {}", image->Path, err);
  // Restored, possibly with a note on what was kept (a result in an output folder changed since).
  const bool restored = wasCompressed && !image->IsCompressed.load();
  if (wasWaiting) {
    // Taken off the queue, an image that was never compressed is idle again.
    noteState(image, restored ? JobState::Restored : stateBefore(image));
    hooks_.OnCompressWithdrawn(image, "restored");
    settle(image, JobEnd::Withdrawn);
  } else if (restored) {
    noteState(image, JobState::Restored);
  }
  if (restored) hooks_.OnRestored(image, err ? std::string_view(err.message()) : std::string_view());
  else if (err && err != errorNotCompressed) hooks_.OnRestoreRefused(image, err.message(), failureCode(err));
}

void Dispatcher::dropNow(const ImagePtr& image, bool wasWaiting) {
  jobStates_.forget(image->ID);
  if (wasWaiting) {
    hooks_.OnCompressWithdrawn(image, "removed");
    settle(image, JobEnd::Withdrawn);
  }
  image->dropCacheFiles();
}

void Dispatcher::noteState(const ImagePtr& image, JobState state, std::string reason, std::string code) {
  jobStates_.set(image->ID, state, std::move(reason), std::move(code));
}

JobState Dispatcher::stateBefore(const ImagePtr& image) {
  return image->IsCompressed.load() ? JobState::Done : JobState::Idle;
}

JobStatus Dispatcher::status(const std::string& id) const { return jobStates_.get(id); }

}  // namespace kivo::task
