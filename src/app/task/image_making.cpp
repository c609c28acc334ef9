// How images are made: one at a time, or a folder's worth side by side in shared blocks.
#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "app/task/task_image.hpp"
#include "app/util/prefault.hpp"

namespace kivo::task {
namespace {

std::atomic<int64_t> _uuid{0};  // IDs are never reused within a process

std::string nextId() { return std::to_string(_uuid.fetch_add(1) + 1); }

// Images of one block; small enough that removing part of a large folder gives memory back.
constexpr size_t kImagesPerBlock = 1024;

// Room for up to capacity images, built in order; destroys and frees them all at once.
class ImageBlock {
 public:
  explicit ImageBlock(size_t capacity)
      : images_(static_cast<TaskImage*>(::operator new(capacity * sizeof(TaskImage)))) {
    util::prefaultForWrite(images_, capacity * sizeof(TaskImage));
  }
  ~ImageBlock() {
    for (size_t i = built_; i-- > 0;) images_[i].~TaskImage();
    ::operator delete(images_);
  }
  ImageBlock(const ImageBlock&) = delete;
  ImageBlock& operator=(const ImageBlock&) = delete;

  TaskImage* build(std::string path, int64_t size) {
    TaskImage* image = new (images_ + built_) TaskImage(nextId(), std::move(path), size);
    ++built_;
    return image;
  }

 private:
  TaskImage* images_;
  size_t built_ = 0;
};

}  // namespace

ImagePtr NewTaskImage(std::string path, int64_t size) {
  return std::make_shared<TaskImage>(nextId(), std::move(path), size);
}

std::vector<ImagePtr> newTaskImages(std::vector<std::pair<std::string, int64_t>> files) {
  std::vector<ImagePtr> images;
  images.reserve(files.size());
  for (size_t first = 0; first < files.size(); first += kImagesPerBlock) {
    const size_t count = std::min(kImagesPerBlock, files.size() - first);
    auto block = std::make_shared<ImageBlock>(count);
    // Each image shares the block's ownership: the block lives while any of its images does.
    for (size_t i = first; i < first + count; ++i)
      images.emplace_back(block, block->build(std::move(files[i].first), files[i].second));
  }
  return images;
}

}  // namespace kivo::task
