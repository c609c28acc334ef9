// The dispatcher and the compression jobs: images leave the waiting queue in order and compress
// on threads of their own, at most P + 1 at once.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/task/errors.hpp"
#include "app/task/task_manager.hpp"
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

TaskManager::TaskManager(int parallel) : parallelChan_(std::max(parallel, 1)) {}

TaskManager::~TaskManager() {
  stopDispatching();
  std::unique_lock lock(jobsMu_);
  jobsEnded_.wait(lock, [this] { return runningJobs_ == 0; });
}

bool TaskManager::Stop(std::chrono::milliseconds patience) {
  stopDispatching();
  std::unique_lock lock(jobsMu_);
  return jobsEnded_.wait_for(lock, patience, [this] { return runningJobs_ == 0; });
}

void TaskManager::stopDispatching() {
  stopping_.store(true);
  waitingQueue_.StopWaiting();
  parallelChan_.close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void TaskManager::start() { dispatcher_ = std::thread([this] { ForeverDoCompress(); }); }

void TaskManager::ForeverDoCompress() {
  while (!stopping_.load()) {
    ImagePtr image = waitingQueue_.Pop();
    if (!image) {
      waitingQueue_.WaitForImage(kIdlePoll);
      continue;
    }
    // Started before its token is put in: P jobs hold tokens, one more waits for its token here.
    startJob(std::move(image));
    if (!parallelChan_.put()) return;
  }
}

void TaskManager::startJob(ImagePtr image) {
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

void TaskManager::doCompress(const ImagePtr& image) {
  struct TokenOut {
    TokenChannel& channel;
    ~TokenOut() { channel.take(); }
  } tokenOut{parallelChan_};

  log::info("[task] compress ... {}", image->Path);
  noteState(image, JobState::Running);
  OnCompressStart(image);
  if (Error err = image->Compress()) {
    log::info("[task] compress !!! {} {}", image->Path, err);
    const bool larger = err == ErrorCompressLarger;
    const std::string reason = larger ? "the result is not smaller than the original" : err.message();
    noteOutcome(image, larger ? JobState::NotSmaller : JobState::Failed, reason);
    // The code for clients that know only the codes; the reason for those that show it.
    OnCompressFailed(image, larger ? ErrorCompressLarger : ErrorCompressFailed, reason);
    return;
  }
  const std::string compressed = image->CompressedImagePath();
  struct stat st;
  if (::stat(compressed.c_str(), &st) != 0) {
    Error err = SysError("stat", compressed, errno);
    log::info("[task] compress !!! {} {}", image->Path, err);
    noteOutcome(image, JobState::Failed, err.message());
    OnCompressFailed(image, ErrorCompressFileFailed, err.message());
    return;
  }
  log::info("[task] compress >>> {} {}", image->Path, static_cast<int64_t>(st.st_size));
  noteOutcome(image, JobState::Done);
  OnCompressSuccess(image);
}

void TaskManager::noteState(const ImagePtr& image, JobState state, std::string reason) {
  std::lock_guard states(statesMu_);
  jobStates_.set(image->ID, state, std::move(reason));
}

// An image queued again while its job ran is waiting once more: that outlives this outcome.
void TaskManager::noteOutcome(const ImagePtr& image, JobState state, std::string reason) {
  std::lock_guard states(statesMu_);
  if (waitingQueue_.IndexOf(image) < 0) jobStates_.set(image->ID, state, std::move(reason));
}

}  // namespace kivo::task
