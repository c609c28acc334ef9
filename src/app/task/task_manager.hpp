// The registry of task images, the waiting queue and (later) the compression workers.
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
#include <vector>

#include "app/task/id_index.hpp"
#include "app/task/image_model.hpp"
#include "app/task/job_states.hpp"
#include "app/task/queue.hpp"
#include "app/task/token_channel.hpp"
#include "app/util/error.hpp"

namespace kivo::task {

// P: the logical processors available minus one, at least 1.
int defaultParallel();

class TaskManager {
 public:
  // At most parallel + 1 compression jobs run at once; nothing runs before start().
  explicit TaskManager(int parallel = defaultParallel());
  // Stops the dispatcher and waits for the running jobs; waiting images are dropped.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Starts the dispatcher thread (ForeverDoCompress); called once.
  void start();
  // Starts no more jobs (waiting images are dropped) and waits up to patience for the running
  // ones; false when some still run. Called once, when the server stops.
  bool Stop(std::chrono::milliseconds patience);

  // Registers every image file found under paths that is not registered yet; the new images in
  // byte order of their paths, their IDs increasing along that order.
  std::vector<ImagePtr> Include(const std::vector<std::string>& paths);
  // Every registered image, in byte order of the paths.
  std::vector<ImagePtr> Images();
  // By ID, else by registered path; nullptr when neither names an image.
  ImagePtr GetImage(std::string_view idOrPath);
  // Forgets the named images and deletes their backup and thumbnail files.
  void Remove(const std::vector<std::string>& ids);

  // Queues the named images (every image when ids is empty) with one shared option; a compressed
  // image keeps the option of the compression in effect. Waits for a running compression of a
  // named image before changing its option.
  void Compress(const std::vector<std::string>& ids, std::shared_ptr<const Option> option);
  // Restores the named images (results ignored) and takes them off the waiting queue.
  void Restore(const std::vector<std::string>& ids);

  // Every registered image in ID order with the state of its latest job.
  std::vector<std::pair<ImagePtr, JobStatus>> States();

  // Called from compression jobs; set once at start-up, before any request arrives.
  std::function<void(const ImagePtr&)> OnCompressStart = [](const ImagePtr&) {};
  std::function<void(const ImagePtr&)> OnCompressSuccess = [](const ImagePtr&) {};
  // With the code ("COMPRESS_LARGER", "COMPRESS_FAILED" or "COMPRESS_FILE_FAILED") and a short reason.
  std::function<void(const ImagePtr&, const Error&, std::string_view)> OnCompressFailed =
      [](const ImagePtr&, const Error&, std::string_view) {};
  // An image taken off the waiting queue before its job started: "restored" or "removed".
  std::function<void(const ImagePtr&, std::string_view)> OnCompressWithdrawn = [](const ImagePtr&, std::string_view) {};

 private:
  // The dispatcher: pops the queue and starts one job per image, then puts the job's token in.
  // Returns only when the manager is destroyed.
  void ForeverDoCompress();
  void stopDispatching();
  void startJob(ImagePtr image);
  // One job: compresses the image, logs and reports the outcome, takes its token out.
  void doCompress(const ImagePtr& image);
  void noteState(const ImagePtr& image, JobState state, std::string reason = {});
  void noteOutcome(const ImagePtr& image, JobState state, std::string reason = {});
  // Takes a waiting image off the queue, notes the state it is in after, and reports it; false
  // when it was not waiting.
  bool withdraw(const ImagePtr& image, std::string_view why, std::optional<JobState> after);

  // The named images (skipping names of none), and every image in ID order; these take mu_.
  std::vector<ImagePtr> lookupAll(const std::vector<std::string>& ids);
  std::vector<ImagePtr> allImages();

  // All of these expect mu_ to be held.
  ImagePtr lookup(std::string_view idOrPath) const;
  bool has(std::string_view path) const;
  void registerImage(const ImagePtr& image);
  void unregister(const ImagePtr& image);

  // Lock order: commandMu_, then mu_, then an image's or the queue's lock.
  std::mutex commandMu_;  // held by Compress, Restore and Remove: one command at a time
  std::mutex mu_;         // guards id2image_ and path2image_; held for moments only
  ImageQueue waitingQueue_;
  // Keys view the ID and Path of the image they map to, which never change.
  IdIndex id2image_;
  std::unordered_map<std::string_view, ImagePtr> path2image_;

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

// The process-wide manager, made during start-up.
extern std::unique_ptr<TaskManager> Manager;

}  // namespace kivo::task

namespace kivo::task {
// Makes the process-wide Manager (and starts its background work).
void init();
}  // namespace kivo::task
