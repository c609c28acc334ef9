#include "app/web/event_hooks.hpp"

#include "app/task/task_manager.hpp"
#include "app/web/ws/broadcast.hpp"

namespace kivo::web {
namespace {

void onCompressStart(const task::ImagePtr& image) { Broadcast("COMPRESS_START", {{"id", image->ID}}); }

void onCompressSuccess(const task::ImagePtr& image) {
  Broadcast("COMPRESS_SUCCESS", {{"compressed_size", image->CompressedSize.load()}, {"id", image->ID}});
}

void onCompressFailed(const task::ImagePtr& image, const Error& err, std::string_view reason) {
  Broadcast("COMPRESS_FAILED", {{"error", err.message()}, {"id", image->ID}, {"reason", reason}});
}

void onCompressWithdrawn(const task::ImagePtr& image, std::string_view why) {
  Broadcast("COMPRESS_WITHDRAWN", {{"id", image->ID}, {"reason", why}});
}

}  // namespace

void installEventHooks() {
  task::Manager->OnCompressStart = onCompressStart;
  task::Manager->OnCompressSuccess = onCompressSuccess;
  task::Manager->OnCompressFailed = onCompressFailed;
  task::Manager->OnCompressWithdrawn = onCompressWithdrawn;
}

}  // namespace kivo::web
