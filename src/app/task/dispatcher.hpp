// The dispatcher: the waiting queue, the tokens that bound the running jobs, the jobs themselves
// and the state each image's latest job is in. Images leave the queue in order and compress on
// threads of their own, at most P + 1 at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/task/job_states.hpp"
#include "app/task/queue.hpp"
#include "app/task/task_image.hpp"
#include "app/task/token_channel.hpp"
#include "app/util/error.hpp"

namespace kivo::task {

// P: the logical processors available minus one, at least 1.
int defaultParallel();

// What a job tells the layers above; set once at start-up, before any request arrives.
struct CompressHooks {
  std::function<void(const ImagePtr&)> OnCompressStart = [](const ImagePtr&) {};
  std::function<void(const ImagePtr&)> OnCompressSuccess = [](const ImagePtr&) {};
  // With the code ("COMPRESS_LARGER", "COMPRESS_FAILED" or "COMPRESS_FILE_FAILED") and a short reason.
  std::function<void(const ImagePtr&, const Error&, std::string_view)> OnCompressFailed =
      [](const ImagePtr&, const Error&, std::string_view) {};
  // An image taken off the waiting queue before its job started: "restored" or "removed".
  std::function<void(const ImagePtr&, std::string_view)> OnCompressWithdrawn = [](const ImagePtr&,
                                                                                  std::string_view) {};
};

class Dispatcher {
 public:
  // At most parallel + 1 jobs run at once; nothing runs before start(). The hooks outlive it.
  Dispatcher(int parallel, const CompressHooks& hooks);
  // Stops dispatching and waits for the running jobs; waiting images are dropped.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the dispatching thread; called once.
  void start();
  // Starts no more jobs and waits up to patience for the running ones; false when some still run.
  bool stop(std::chrono::milliseconds patience);

  // Puts the image at the end of the queue (where it stays if already waiting) and notes it waiting.
  void enqueue(const ImagePtr& image);
  // Takes a waiting image off the queue, notes the state it is in after, and reports it; false
  // when it was not waiting.
  bool withdraw(const ImagePtr& image, std::string_view why, std::optional<JobState> after);
  void noteState(const ImagePtr& image, JobState state, std::string reason = {});
  // The image is gone from the registry: off the queue, its state forgotten.
  void forget(const ImagePtr& image);
  JobStatus status(const std::string& id) const;

 private:
  // Pops the queue and starts one job per image, then puts the job's token in, until stopped.
  void ForeverDoCompress();
  void stopDispatching();
  void startJob(ImagePtr image);
  // One job: compresses the image, logs and reports the outcome, takes its token out.
  void doCompress(const ImagePtr& image);
  void noteOutcome(const ImagePtr& image, JobState state, std::string reason = {});

  const CompressHooks& hooks_;
  ImageQueue waitingQueue_;
  // Held while a state change goes together with a look at the queue or a change of it, so that
  // a job's states follow each other in the order they happened; taken before the queue's lock.
  std::mutex statesMu_;
  JobStates jobStates_;
  TokenChannel parallelChan_;  // one token per running job; capacity P
  std::atomic<bool> stopping_{false};
  std::thread dispatcher_;
  std::mutex jobsMu_;  // guards runningJobs_
  std::condition_variable jobsEnded_;
  int runningJobs_ = 0;
};

}  // namespace kivo::task
