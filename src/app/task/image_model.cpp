#include "app/task/image_model.hpp"

namespace kivo::task {
namespace {
std::atomic<int64_t> _uuid{0};  // IDs are never reused within a process
}  // namespace

ImagePtr NewTaskImage(std::string path, int64_t size) {
  int64_t id = _uuid.fetch_add(1) + 1;
  return std::make_shared<TaskImage>(std::to_string(id), std::move(path), size);
}

}  // namespace kivo::task
