// The compression and restore commands: they put images on the waiting queue or take them off.
#include "app/task/task_manager.hpp"

#include "app/task/errors.hpp"
#include "app/util/log.hpp"

namespace kivo::task {

// The manager's lock is held, so the images of one command enter the queue together and in order.
void TaskManager::enqueue(const ImagePtr& image, const std::shared_ptr<const Option>& option) {
  {
    // Waits for a running compression, which must never see its option change.
    std::lock_guard imageLock(image->mutex());
    if (!image->IsCompressed.load()) image->option = option;
  }
  waitingQueue_.Append(image);
}

void TaskManager::Compress(const std::vector<std::string>& ids, std::shared_ptr<const Option> option) {
  std::lock_guard lock(mu_);
  if (ids.empty()) {
    id2image_.forEach([&](const ImagePtr& image) { enqueue(image, option); });
    return;
  }
  for (const std::string& id : ids)
    if (ImagePtr image = lookup(id)) enqueue(image, option);
}

void TaskManager::Restore(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    ImagePtr image = lookup(id);
    if (!image) continue;
    // A merely waiting image answers "not compressed", which is fine; a refusal is worth a line.
    if (Error err = image->Restore(); err && err != errorNotCompressed)
      log::info("[task] restore !!! {} {}", image->Path, err);
    waitingQueue_.Remove(image);
  }
}

}  // namespace kivo::task
