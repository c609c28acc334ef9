/*
 * Turns the task manager's callbacks into named events with small JSON payloads. Events that the
 * original clients know go through Broadcast, with a second, larger payload where the extended
 * clients get more; the newer events go through BroadcastExtended alone. The handlers keep no
 * state of their own, and they take effect once installEventHooks has put them on task::Manager.
 */
#include "app/web/event_hooks.hpp"

#include <string>

#include <boost/json/array.hpp>

#include "app/task/task_manager.hpp"
#include "app/web/ws/broadcast.hpp"

namespace kivo::web {
namespace {

namespace json = boost::json;

void onCompressStart(const task::ImagePtr& image) { Broadcast("COMPRESS_START", {{"id", image->ID}}); }

// The extended clients also learn where a result went that is not the image's own file, so that
// every window can show it, not only the one that asked.
void onCompressSuccess(const task::ImagePtr& image) {
  // The size is loaded once, so both payloads built from this object carry the same number.
  json::object payload{{"compressed_size", image->CompressedSize.load()}, {"id", image->ID}};
  std::string result = image->ResultElsewhere();
  if (result.empty()) return Broadcast("COMPRESS_SUCCESS", payload);
  // The addition goes into a copy, which keeps result_path out of what the original clients
  // receive.
  json::object extended = payload;
  extended["result_path"] = std::move(result);
  Broadcast("COMPRESS_SUCCESS", payload, extended);
}

// The original clients get the event as they always did; the extended ones also get its code.
void onCompressFailed(const task::ImagePtr& image, const Error& err, std::string_view reason,
                      std::string_view code) {
  json::object payload{{"error", err.message()}, {"id", image->ID}, {"reason", reason}};
  json::object extended = payload;
  extended["code"] = code;
  Broadcast("COMPRESS_FAILED", payload, extended);
}

// The explanation travels under the key "reason", the same key that the failure and refusal events
// use.
void onCompressWithdrawn(const task::ImagePtr& image, std::string_view why) {
  BroadcastExtended("COMPRESS_WITHDRAWN", {{"id", image->ID}, {"reason", why}});
}

// The "reason" member is present only when there is a note; a restore with nothing to add sends
// the id alone.
void onRestored(const task::ImagePtr& image, std::string_view note) {
  json::object payload{{"id", image->ID}};
  if (!note.empty()) payload["reason"] = note;
  BroadcastExtended("RESTORED", payload);
}

void onRestoreRefused(const task::ImagePtr& image, std::string_view reason, std::string_view code) {
  BroadcastExtended("RESTORE_REFUSED", {{"code", code}, {"id", image->ID}, {"reason", reason}});
}

void onBatchDone(const task::BatchReport& report) {
  BroadcastExtended("BATCH_DONE", {{"batch", report.id},
                                   {"bytes_saved", report.bytesSaved},
                                   {"done", report.done},
                                   {"failed", report.failed},
                                   {"not_smaller", report.notSmaller},
                                   {"withdrawn", report.withdrawn}});
}

// Shared by the added and removed events, so both have the same shape: images with the IDs a and b
// give {"ids":["a","b"]}, in the order of the list. An empty list still gives an "ids" member,
// holding an empty array.
json::object idsOf(const std::vector<task::ImagePtr>& images) {
  json::array ids;
  ids.reserve(images.size());
  for (const task::ImagePtr& image : images) ids.emplace_back(image->ID);
  return {{"ids", std::move(ids)}};
}

void onImagesAdded(const std::vector<task::ImagePtr>& images) {
  BroadcastExtended("IMAGES_ADDED", idsOf(images));
}

void onImagesRemoved(const std::vector<task::ImagePtr>& images) {
  BroadcastExtended("IMAGES_REMOVED", idsOf(images));
}

}  // namespace

// task::Manager is dereferenced here, so it must already point to a manager. Each hook is
// overwritten, not chained: whatever was set before is no longer called, and a second call just
// sets the same functions again.
void installEventHooks() {
  task::Manager->OnCompressStart = onCompressStart;
  task::Manager->OnCompressSuccess = onCompressSuccess;
  task::Manager->OnCompressFailed = onCompressFailed;
  task::Manager->OnCompressWithdrawn = onCompressWithdrawn;
  task::Manager->OnRestored = onRestored;
  task::Manager->OnRestoreRefused = onRestoreRefused;
  task::Manager->OnBatchDone = onBatchDone;
  task::Manager->OnImagesAdded = onImagesAdded;
  task::Manager->OnImagesRemoved = onImagesRemoved;
}

}  // namespace kivo::web
