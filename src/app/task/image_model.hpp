// A registered image file and the option record of a compression request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/util/error.hpp"

namespace kivo::task {

// One record per compression request, shared read-only by every image of that request.
struct Option {
  std::string OutputDir;  // empty: the result replaces the image
  std::string Format;     // empty, "webp_lossy" or "webp_lossless"
};

class TaskImage {
 public:
  TaskImage(std::string id, std::string path, int64_t originalSize)
      : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // Compression, restore and thumbnail; each holds the image's lock for its whole run.
  Error Compress();
  Error Restore();
  Result<std::string> ThumbnailImagePath();

  // Path rules; these take the image's lock.
  std::string OriginalImagePath();
  std::string CompressedImagePath();  // empty while not compressed

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  std::mutex& mutex() { return mu_; }

  const std::string ID;
  const std::string Path;
  const int64_t OriginalSize;

  // Written under the image's lock, read without it by listings and events.
  std::atomic<int64_t> CompressedSize{0};
  std::atomic<bool> IsCompressed{false};

  // Guarded by the image's lock.
  std::string backupPath;
  std::string thumbnailPath;
  std::shared_ptr<const Option> option;

 private:
  std::mutex mu_;
};

using ImagePtr = std::shared_ptr<TaskImage>;

// A new image with the next ID of the process ("1", "2", ...).
ImagePtr NewTaskImage(std::string path, int64_t size);

}  // namespace kivo::task
