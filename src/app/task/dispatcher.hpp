// The dispatcher: the waiting queue, a fixed set of P + 1 workers that compress the images in
// queue order, the state each image's latest job is in, and the commands that an image's running
// job holds back until it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/task/batch.hpp"
#include "app/task/job_states.hpp"
#include "app/task/queue.hpp"
#include "app/task/task_image.hpp"
#include "app/util/error.hpp"

namespace kivo::task {

// P: the logical processors available minus one, at least 1.
int defaultParallel();

// What a job tells the layers above; set once at start-up, before any request arrives.
struct CompressHooks {
  std::function<void(const ImagePtr&)> OnCompressStart = [](const ImagePtr&) {};
  std::function<void(const ImagePtr&)> OnCompressSuccess = [](const ImagePtr&) {};
  // With the error for clients that know only those ("COMPRESS_LARGER", "COMPRESS_FAILED" or
  // "COMPRESS_FILE_FAILED"), a short reason for people and its code for programs (failure_codes).
  std::function<void(const ImagePtr&, const Error&, std::string_view, std::string_view)> OnCompressFailed =
      [](const ImagePtr&, const Error&, std::string_view, std::string_view) {};
  // An image taken off the waiting queue before its job started: "restored", "removed" or "cancelled".
  std::function<void(const ImagePtr&, std::string_view)> OnCompressWithdrawn = [](const ImagePtr&,
                                                                                  std::string_view) {};
  // A compressed image that a restore brought back to its original (reason: what was kept, if
  // anything), or that stays compressed because the restore was refused (reason and code).
  std::function<void(const ImagePtr&, std::string_view)> OnRestored = [](const ImagePtr&, std::string_view) {
  };
  std::function<void(const ImagePtr&, std::string_view, std::string_view)> OnRestoreRefused =
      [](const ImagePtr&, std::string_view, std::string_view) {};
  // The last job of a compression request has ended (at once when it queued none).
  std::function<void(const BatchReport&)> OnBatchDone = [](const BatchReport&) {};
  // Images that a request registered or removed, in its order.
  std::function<void(const std::vector<ImagePtr>&)> OnImagesAdded = [](const std::vector<ImagePtr>&) {};
  std::function<void(const std::vector<ImagePtr>&)> OnImagesRemoved = [](const std::vector<ImagePtr>&) {};
};

class Dispatcher {
 public:
  // At most parallel + 1 jobs run at once; nothing runs before start(). The hooks outlive it.
  Dispatcher(int parallel, const CompressHooks& hooks);
  // Stops dispatching and waits for the running jobs; waiting images are dropped.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Makes the workers; called once. A thread that cannot be made ends the start-up.
  void start();
  // Starts no more jobs and waits up to patience for the running ones; false when some still run.
  bool stop(std::chrono::milliseconds patience);

  // The commands. None of them waits for a running job: a command for an image whose job runs is
  // kept, and applied in the order given once that job has reported its outcome.
  // Gives the image the option (unless it is compressed) and puts it at the end of the queue,
  // where it stays if already waiting (in the batch it was queued with). True when this call put
  // it in line (for a running image: once its job ends), which makes it one of the batch's jobs.
  bool compress(const ImagePtr& image, std::shared_ptr<const Option> option, const BatchPtr& batch);
  // The request that made the batch has queued all its images: reports the batch when none of
  // its jobs is left.
  void closeBatch(const BatchPtr& batch);
  // Takes a waiting image off the queue, or stops the image's running job: either way the image
  // stays as it was before that job. Compressions held back for a running image are dropped too.
  void cancel(const ImagePtr& image);
  // Restores the image and takes it off the queue.
  void restore(const ImagePtr& image);
  // A removal, in two steps. First, under the registry's lock as the image leaves it: no job
  // starts the image from then on. Nothing when its job runs (the removal is then done when the
  // job ends), else whether it was waiting.
  std::optional<bool> detach(const ImagePtr& image);
  // Then, outside that lock, for a detached image: its state, withdrawal and cache files go.
  void dropNow(const ImagePtr& image, bool wasWaiting);

  JobStatus status(const std::string& id) const;

 private:
  struct CompressCommand {
    std::shared_ptr<const Option> option;
    BatchPtr batch;
  };
  struct RestoreCommand {};
  struct RemoveCommand {};
  using Command = std::variant<CompressCommand, RestoreCommand, RemoveCommand>;

  // A running job with the commands held back for it, oldest first.
  struct Job {
    std::vector<Command> held;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };
  struct JobResult {
    JobEnd end;
    int64_t saved = 0;
  };

  // One worker: pops the queue and runs the job of each image, until stopped.
  void ForeverDoCompress();
  // One job: compresses the image, logs and reports the outcome.
  JobResult doCompress(const ImagePtr& image, const std::atomic<bool>& cancelled);
  JobResult reportFailure(const ImagePtr& image, const Error& err, bool cancelled);
  // The image's job (or its withdrawal) ended: counted in the batch it was queued with.
  void settle(const ImagePtr& image, JobEnd how, int64_t saved = 0);
  void endInBatch(const BatchPtr& batch, JobEnd how, int64_t saved = 0);
  // Applies the commands held back while the image's job ran, then lets the image go.
  void finishJob(const ImagePtr& image);
  // queued: whether the commands applied so far leave the image waiting for another job.
  void applyHeld(const ImagePtr& image, const Command& command, bool& queued);
  void restoreNow(const ImagePtr& image, bool wasWaiting);
  void noteState(const ImagePtr& image, JobState state, std::string reason = {}, std::string code = {});
  // What an image is when a job that never ran, or that was stopped, leaves it as it was.
  static JobState stateBefore(const ImagePtr& image);

  const CompressHooks& hooks_;
  const int workers_;
  JobStates jobStates_;
  mutable std::mutex mu_;  // guards everything below; taken before an image's lock
  std::condition_variable changed_;
  ImageQueue waitingQueue_;
  // Images whose job runs, with the commands held back for them.
  std::unordered_map<const TaskImage*, Job> running_;
  // The batch of each waiting or running image.
  std::unordered_map<const TaskImage*, BatchPtr> batchOf_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kivo::task
