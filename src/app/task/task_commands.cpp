// The compression and restore commands: they put images on the waiting queue or take them off.
#include "app/task/task_manager.hpp"

#include "app/task/errors.hpp"
#include "app/util/log.hpp"

namespace kivo::task {

// Commands run one at a time (commandMu_), so the images of one command enter the queue together
// and in order. They wait for a running compression of an image without the registry's lock, so
// listings, lookups and includes go on meanwhile.

void TaskManager::Compress(const std::vector<std::string>& ids, std::shared_ptr<const Option> option) {
  std::lock_guard command(commandMu_);
  for (const ImagePtr& image : ids.empty() ? allImages() : lookupAll(ids)) {
    image->AttachOption(option);
    waitingQueue_.Append(image);
  }
}

void TaskManager::Restore(const std::vector<std::string>& ids) {
  std::lock_guard command(commandMu_);
  for (const ImagePtr& image : lookupAll(ids)) {
    // A merely waiting image answers "not compressed", which is fine; a refusal is worth a line.
    if (Error err = image->Restore(); err && err != errorNotCompressed)
      log::info("[task] restore !!! {} {}", image->Path, err);
    waitingQueue_.Remove(image);
  }
}

void TaskManager::Remove(const std::vector<std::string>& ids) {
  std::lock_guard command(commandMu_);
  std::vector<ImagePtr> removed;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      ImagePtr image = lookup(id);
      if (!image) continue;
      unregister(image);
      removed.push_back(std::move(image));
    }
  }
  for (const ImagePtr& image : removed) image->DropCacheFiles();  // waits for a running compression
}

std::vector<ImagePtr> TaskManager::lookupAll(const std::vector<std::string>& ids) {
  std::vector<ImagePtr> found;
  std::lock_guard lock(mu_);
  for (const std::string& id : ids)
    if (ImagePtr image = lookup(id)) found.push_back(std::move(image));
  return found;
}

std::vector<ImagePtr> TaskManager::allImages() {
  std::vector<ImagePtr> all;
  std::lock_guard lock(mu_);
  all.reserve(path2image_.size());
  id2image_.forEach([&all](const ImagePtr& image) { all.push_back(image); });
  return all;
}

}  // namespace kivo::task
