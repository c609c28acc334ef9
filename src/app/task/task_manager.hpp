// The registry of task images, the waiting queue and (later) the compression workers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/task/queue.hpp"
#include "app/util/error.hpp"

namespace kivo::task {

class TaskManager {
 public:
  TaskManager() = default;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Registers every image file found under paths that is not registered yet; the new images in
  // byte order of their paths, their IDs increasing along that order.
  std::vector<ImagePtr> Include(const std::vector<std::string>& paths);
  // Every registered image, in byte order of the paths.
  std::vector<ImagePtr> Images();
  // By ID, else by registered path; nullptr when neither names an image.
  ImagePtr GetImage(std::string_view idOrPath);
  // Forgets the named images and deletes their backup and thumbnail files.
  void Remove(const std::vector<std::string>& ids);

  // Queues the named images (every image when ids is empty) with one shared option.
  void Compress(const std::vector<std::string>& ids, std::shared_ptr<const Option> option);
  // Restores the named images and takes them off the waiting queue.
  void Restore(const std::vector<std::string>& ids);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  ImageQueue& waitingQueue() { return waitingQueue_; }

  // Called from compression jobs; set once at start-up, before any request arrives.
  std::function<void(const ImagePtr&)> OnCompressStart = [](const ImagePtr&) {};
  std::function<void(const ImagePtr&)> OnCompressSuccess = [](const ImagePtr&) {};
  std::function<void(const ImagePtr&, const Error&)> OnCompressFailed = [](const ImagePtr&, const Error&) {};

 private:
  // All of these expect mu_ to be held.
  ImagePtr lookup(std::string_view idOrPath) const;
  bool has(std::string_view path) const;
  void registerImage(const ImagePtr& image);
  void unregister(const ImagePtr& image);

  std::mutex mu_;  // guards id2image_ and path2image_; taken before any image's or the queue's lock
  ImageQueue waitingQueue_;
  // Keys view the ID and Path of the image they map to, which never change.
  std::unordered_map<std::string_view, ImagePtr> id2image_;
  std::unordered_map<std::string_view, ImagePtr> path2image_;
};

// The process-wide manager, made during start-up.
extern std::unique_ptr<TaskManager> Manager;

}  // namespace kivo::task

namespace kivo::task {
// Makes the process-wide Manager (and starts its background work).
void init();
}  // namespace kivo::task
