// The registry of task images and the commands that compress, restore and remove them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/task/dispatcher.hpp"
#include "app/task/id_index.hpp"
#include "app/task/job_states.hpp"
#include "app/task/task_image.hpp"

namespace kivo::task {

// The registry of task images and the commands on them; compression runs in its dispatcher. The
// hooks (OnCompressStart…) are its own members, set once at start-up.
class TaskManager : public CompressHooks {
 public:
  // At most parallel + 1 compression jobs run at once; nothing runs before start().
  explicit TaskManager(int parallel = defaultParallel());
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Starts the dispatcher; called once.
  void start();
  // Starts no more jobs (waiting images are dropped) and waits up to patience for the running
  // ones; false when some still run. Called once, when the server stops.
  bool stop(std::chrono::milliseconds patience);

  // Registers every image file found under paths that is not registered yet; the new images in
  // byte order of their paths, their IDs increasing along that order.
  std::vector<ImagePtr> Include(const std::vector<std::string>& paths);
  // Every registered image, in byte order of the paths.
  std::vector<ImagePtr> Images();
  // By ID, else by registered path; nullptr when neither names an image.
  ImagePtr GetImage(std::string_view idOrPath);
  // Forgets the named images and deletes their backup and thumbnail files (once a running
  // compression of one has ended).
  void Remove(const std::vector<std::string>& ids);

  // Every registered image below the folder (the folder itself included), in byte order of the
  // paths; and the named images (skipping names of none), in the order named.
  std::vector<ImagePtr> ImagesIn(std::string_view folder);
  std::vector<ImagePtr> ImagesNamed(const std::vector<std::string>& ids);

  // What a compression request did: its batch and how many images it put in line.
  struct Queued {
    uint64_t batch = 0;
    int64_t queued = 0;
  };
  // Queues the named images (every image when ids is empty) with one shared option; a compressed
  // image keeps the option of the compression in effect.
  Queued Compress(const std::vector<std::string>& ids, const std::shared_ptr<const Option>& option);
  // Takes the named images (every image when ids is empty) off the waiting queue and stops their
  // running jobs; each stays as it was before its job.
  void Cancel(const std::vector<std::string>& ids);
  // Restores the named images (results ignored) and takes them off the waiting queue.
  // None of the commands waits for a running compression: for an image whose job runs, what it
  // asks is done when that job has reported its outcome, in the order the commands came.
  void Restore(const std::vector<std::string>& ids);

  // Every registered image in ID order with the state of its latest job; an image that no job
  // of this process touched but that is compressed (a result an earlier run left) is done.
  std::vector<std::pair<ImagePtr, JobStatus>> States();

 private:
  // Include's work: the scan and the registration, without telling anyone.
  std::vector<ImagePtr> registerFound(const std::vector<std::string>& paths);
  // The named images (skipping names of none), and every image in ID order; these take mu_.
  std::vector<ImagePtr> lookupAll(const std::vector<std::string>& ids);
  std::vector<ImagePtr> allImages();

  // All of these expect mu_ to be held.
  ImagePtr lookup(std::string_view idOrPath) const;
  bool has(std::string_view path) const;
  void registerImage(const ImagePtr& image);
  void unregister(const ImagePtr& image);

  // Lock order: commandMu_, then mu_, then the dispatcher's locks, then an image's lock.
  std::mutex commandMu_;  // held by Compress, Restore and Remove: one command at a time, never for a tool run
  std::mutex mu_;         // guards id2image_ and path2image_; held for moments only
  // Keys view the ID and Path of the image they map to, which never change.
  IdIndex id2image_;
  std::unordered_map<std::string_view, ImagePtr> path2image_;
  // Declared last: destroyed first, so that no job runs once the registry is gone.
  Dispatcher dispatcher_;
};

// The process-wide manager, made during start-up.
extern std::unique_ptr<TaskManager> Manager;

}  // namespace kivo::task

namespace kivo::task {
// Makes the process-wide Manager (and starts its background work).
void init();
}  // namespace kivo::task
