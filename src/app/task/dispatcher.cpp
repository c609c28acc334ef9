#include "app/task/dispatcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/task/errors.hpp"
#include "app/util/log.hpp"

namespace kivo::task {
namespace {

// How long an idle dispatcher waits before it looks at the queue again; an appended image wakes
// it earlier.
constexpr std::chrono::milliseconds kIdlePoll{100};

}  // namespace

int defaultParallel() {
  const double processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(processors - 1, 1.0));
}

Dispatcher::Dispatcher(int parallel, const CompressHooks& hooks)
    : hooks_(hooks), parallelChan_(std::max(parallel, 1)) {}

Dispatcher::~Dispatcher() {
  stopDispatching();
  std::unique_lock lock(jobsMu_);
  jobsEnded_.wait(lock, [this] { return runningJobs_ == 0; });
}

bool Dispatcher::stop(std::chrono::milliseconds patience) {
  stopDispatching();
  std::unique_lock lock(jobsMu_);
  return jobsEnded_.wait_for(lock, patience, [this] { return runningJobs_ == 0; });
}

void Dispatcher::stopDispatching() {
  stopping_.store(true);
  waitingQueue_.stopWaiting();
  parallelChan_.close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void Dispatcher::start() {
  dispatcher_ = std::thread([this] { ForeverDoCompress(); });
}

void Dispatcher::ForeverDoCompress() {
  while (!stopping_.load()) {
    ImagePtr image = waitingQueue_.Pop();
    if (!image) {
      waitingQueue_.waitForImage(kIdlePoll);
      continue;
    }
    // Started before its token is put in: P jobs hold tokens, one more waits for its token here.
    startJob(std::move(image));
    if (!parallelChan_.put()) return;
  }
}

void Dispatcher::startJob(ImagePtr image) {
  {
    std::lock_guard lock(jobsMu_);
    ++runningJobs_;
  }
  std::thread([this, image = std::move(image)] {
    doCompress(image);
    std::lock_guard lock(jobsMu_);
    --runningJobs_;
    jobsEnded_.notify_all();  // under the lock: the manager may be destroyed right after
  }).detach();
}

void Dispatcher::doCompress(const ImagePtr& image) {
  struct TokenOut {
    TokenChannel& channel;
    ~TokenOut() { channel.take(); }
  } tokenOut{parallelChan_};

  log::info("[task] compress ... {}", image->Path);
  noteState(image, JobState::Running);
  hooks_.OnCompressStart(image);
  if (Error err = image->Compress()) {
    const bool larger = err == ErrorCompressLarger;
    const std::string reason = larger ? "the result is not smaller than the original" : err.message();
    // The state first: whoever reads the log line and then asks for the state sees the outcome.
    noteOutcome(image, larger ? JobState::NotSmaller : JobState::Failed, reason);
    log::info("[task] compress !!! {} {}", image->Path, err);
    // The code for clients that know only the codes; the reason for those that show it.
    hooks_.OnCompressFailed(image, larger ? ErrorCompressLarger : ErrorCompressFailed, reason);
    return;
  }
  const std::string compressed = image->CompressedImagePath();
  struct stat st;
  if (::stat(compressed.c_str(), &st) != 0) {
    Error err = SysError("stat", compressed, errno);
    noteOutcome(image, JobState::Failed, err.message());
    log::info("[task] compress !!! {} {}", image->Path, err);
    hooks_.OnCompressFailed(image, ErrorCompressFileFailed, err.message());
    return;
  }
  noteOutcome(image, JobState::Done);
  log::info("[task] compress >>> {} {}", image->Path, static_cast<int64_t>(st.st_size));
  hooks_.OnCompressSuccess(image);
}

void Dispatcher::noteState(const ImagePtr& image, JobState state, std::string reason) {
  std::lock_guard states(statesMu_);
  jobStates_.set(image->ID, state, std::move(reason));
}

void Dispatcher::enqueue(const ImagePtr& image) {
  std::lock_guard states(statesMu_);  // its job must not start (and say so) before this says waiting
  waitingQueue_.Append(image);
  jobStates_.set(image->ID, JobState::Waiting);
}

bool Dispatcher::withdraw(const ImagePtr& image, std::string_view why, std::optional<JobState> after) {
  {
    std::lock_guard states(statesMu_);
    if (waitingQueue_.IndexOf(image) < 0) return false;
    waitingQueue_.Remove(image);
    if (after) jobStates_.set(image->ID, *after);  // before the event, which counts in "seq"
  }
  hooks_.OnCompressWithdrawn(image, why);
  return true;
}

void Dispatcher::forget(const ImagePtr& image) {
  std::lock_guard states(statesMu_);
  waitingQueue_.Remove(image);
  jobStates_.forget(image->ID);
}

JobStatus Dispatcher::status(const std::string& id) const { return jobStates_.get(id); }

// An image queued again while its job ran is waiting once more: that outlives this outcome.
void Dispatcher::noteOutcome(const ImagePtr& image, JobState state, std::string reason) {
  std::lock_guard states(statesMu_);
  if (waitingQueue_.IndexOf(image) < 0) jobStates_.set(image->ID, state, std::move(reason));
}

}  // namespace kivo::task
