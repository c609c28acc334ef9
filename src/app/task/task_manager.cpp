#include "app/task/task_manager.hpp"

#include <unistd.h>

#include <algorithm>

#include "app/task/adoption.hpp"
#include "app/task/image_paths.hpp"
#include "app/util/grep_images.hpp"
#include "app/util/path.hpp"

namespace kivo::task {

std::unique_ptr<TaskManager> Manager;

namespace {

bool byPath(const ImagePtr& a, const ImagePtr& b) { return a->Path < b->Path; }

}  // namespace

std::vector<ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
  std::vector<ImagePtr> added = registerFound(paths);
  if (!added.empty()) OnImagesAdded(added);
  return added;
}

std::vector<ImagePtr> TaskManager::registerFound(const std::vector<std::string>& paths) {
  // The scan runs before the lock so that a large folder does not hold up other requests;
  // paths registered meanwhile are still skipped below.
  std::vector<util::FoundImage> found = util::GrepImages(paths);
  // Results of earlier runs are recognised by their content, which takes a while: before the lock.
  std::map<std::string, Adoption> adoptions = findAdoptions(found);
  addConversions(paths, found, adoptions);
  std::lock_guard lock(mu_);
  // Already in byte order, so the IDs increase along the paths.
  std::erase_if(found, [this](const util::FoundImage& file) { return has(file.first); });
  // An image compressed by an earlier run was as large as its original.
  if (!adoptions.empty())
    for (util::FoundImage& file : found)
      if (auto it = adoptions.find(file.first); it != adoptions.end())
        file.second = it->second.record.originalSize;
  // Each image knows the folder it came in from, for an output folder that keeps the tree; the
  // images of one folder share one copy of its name.
  std::vector<std::string> roots;
  roots.reserve(found.size());
  for (const util::FoundImage& file : found) roots.push_back(includedFrom(file.first, paths));
  std::vector<ImagePtr> added = newTaskImages(std::move(found));
  std::shared_ptr<const std::string> root;
  for (size_t i = 0; i < added.size(); ++i) {
    if (!root || *root != roots[i]) root = std::make_shared<const std::string>(std::move(roots[i]));
    added[i]->setIncludedFrom(root);
  }
  path2image_.reserve(path2image_.size() + added.size());
  for (const ImagePtr& image : added) {
    if (!adoptions.empty())
      if (auto it = adoptions.find(image->Path); it != adoptions.end())
        image->Adopt(it->second.record, it->second.backupFile, it->second.result);
    registerImage(image);
  }
  return added;
}

std::vector<ImagePtr> TaskManager::ImagesIn(std::string_view folder) {
  const std::string root = util::cleanPath(folder);
  std::vector<ImagePtr> below = Images();
  std::erase_if(below, [&root](const ImagePtr& image) {
    const std::string path = util::cleanPath(image->Path);
    return path != root && !path.starts_with(root == "/" ? root : root + "/");
  });
  return below;
}

std::vector<ImagePtr> TaskManager::ImagesNamed(const std::vector<std::string>& ids) { return lookupAll(ids); }

std::vector<ImagePtr> TaskManager::Images() {
  std::vector<ImagePtr> all = allImages();
  // IDs increase along the paths of each include, so in ID order the list is often sorted
  // already (one include, or folders included in order): a check then spares the sort.
  if (!std::is_sorted(all.begin(), all.end(), byPath)) std::sort(all.begin(), all.end(), byPath);
  return all;
}

ImagePtr TaskManager::GetImage(std::string_view idOrPath) {
  std::lock_guard lock(mu_);
  return lookup(idOrPath);
}

ImagePtr TaskManager::lookup(std::string_view idOrPath) const {
  if (ImagePtr byId = id2image_.find(idOrPath)) return byId;
  if (auto it = path2image_.find(idOrPath); it != path2image_.end()) return it->second;
  return nullptr;
}

bool TaskManager::has(std::string_view path) const { return path2image_.count(path) != 0; }

void TaskManager::registerImage(const ImagePtr& image) {
  if (!path2image_.emplace(image->Path, image).second) return;  // already registered
  id2image_.put(image);
}

void TaskManager::unregister(const ImagePtr& image) {
  if (!has(image->Path)) return;
  id2image_.erase(image->ID);
  path2image_.erase(image->Path);
}

TaskManager::TaskManager(int parallel) : dispatcher_(parallel, *this) {}

void TaskManager::start() { dispatcher_.start(); }

bool TaskManager::stop(std::chrono::milliseconds patience) { return dispatcher_.stop(patience); }

// Commands run one at a time (commandMu_), so the images of one command enter the queue together
// and in order. None waits for a running compression: what a command asks of an image whose job
// runs is done when that job ends. The registry's lock is held for lookups only, and nothing is
// written, logged or reported under it.

TaskManager::Queued TaskManager::Compress(const std::vector<std::string>& ids,
                                          const std::shared_ptr<const Option>& option) {
  std::lock_guard command(commandMu_);
  BatchPtr batch = newBatch();
  Queued answer{batch->report().id, 0};
  for (const ImagePtr& image : ids.empty() ? allImages() : lookupAll(ids))
    if (dispatcher_.compress(image, option, batch)) ++answer.queued;
  dispatcher_.closeBatch(batch);
  return answer;
}

void TaskManager::Cancel(const std::vector<std::string>& ids) {
  std::lock_guard command(commandMu_);
  for (const ImagePtr& image : ids.empty() ? allImages() : lookupAll(ids)) dispatcher_.cancel(image);
}

void TaskManager::Restore(const std::vector<std::string>& ids) {
  std::lock_guard command(commandMu_);
  for (const ImagePtr& image : lookupAll(ids)) dispatcher_.restore(image);
}

void TaskManager::Remove(const std::vector<std::string>& ids) {
  std::lock_guard command(commandMu_);
  std::vector<std::pair<ImagePtr, bool>> removed;  // with whether it was waiting
  std::vector<ImagePtr> gone;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      ImagePtr image = lookup(id);
      if (!image) continue;
      image->markRemoved();  // a job that has not begun must not compress it after all
      unregister(image);
      gone.push_back(image);
      // Off the queue together with the registry, so that no job starts an image that is gone.
      if (std::optional<bool> wasWaiting = dispatcher_.detach(image))
        removed.emplace_back(std::move(image), *wasWaiting);
    }
  }
  for (const auto& [image, wasWaiting] : removed) dispatcher_.dropNow(image, wasWaiting);
  if (!gone.empty()) OnImagesRemoved(gone);
}

std::vector<ImagePtr> TaskManager::lookupAll(const std::vector<std::string>& ids) {
  std::vector<ImagePtr> found;
  std::lock_guard lock(mu_);
  for (const std::string& id : ids)
    if (ImagePtr image = lookup(id)) found.push_back(std::move(image));
  return found;
}

std::vector<std::pair<ImagePtr, JobStatus>> TaskManager::States() {
  std::vector<std::pair<ImagePtr, JobStatus>> states;
  for (ImagePtr& image : allImages()) {
    JobStatus status = dispatcher_.status(image->ID);
    if (status.state == JobState::Idle && image->IsCompressed.load()) status.state = JobState::Done;
    states.emplace_back(std::move(image), std::move(status));
  }
  return states;
}

std::vector<ImagePtr> TaskManager::allImages() {
  std::vector<ImagePtr> all;
  std::lock_guard lock(mu_);
  all.reserve(id2image_.size());
  id2image_.forEach([&all](const ImagePtr& image) { all.push_back(image); });
  return all;
}

}  // namespace kivo::task

namespace kivo::task {
void init() {
  Manager = std::make_unique<TaskManager>();
  Manager->start();
}
}  // namespace kivo::task
