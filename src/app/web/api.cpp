#include "app/web/api.hpp"

#include <boost/json.hpp>

#include "app/task/task_manager.hpp"
#include "app/web/binding.hpp"

namespace kivo::web {
namespace {

namespace json = boost::json;

boost::json::array jsonableTaskImages(const std::vector<task::ImagePtr>& images) {
  json::array files;
  files.reserve(images.size());
  for (const task::ImagePtr& image : images) {
    json::object summary{{"id", image->ID}, {"path", image->Path}, {"originalSize", image->OriginalSize}};
    if (image->IsCompressed.load()) summary["compressedSize"] = image->CompressedSize.load();
    files.push_back(std::move(summary));
  }
  return files;
}

// Decodes the body into record; on failure answers 400 and records the decoder's message.
template <typename Record>
bool bindBody(Context& ctx, Record& record) {
  if (Error err = bindJson(ctx.request.body(), record)) {
    ctx.empty(http::status::bad_request);
    ctx.recordError(err.message());
    return false;
  }
  return true;
}

}  // namespace

void Info(Context& ctx) { ctx.json(json::object{{"ack", true}}); }

void Include(Context& ctx) {
  PathList body;
  if (!bindBody(ctx, body)) return;
  ctx.json(json::object{{"files", jsonableTaskImages(task::Manager->Include(body.Paths))}});
}

void Remove(Context& ctx) {
  IDList body;
  if (!bindBody(ctx, body)) return;
  task::Manager->Remove(body.IDs);
  ctx.json(json::object{{"success", true}});
}

void RegisterImages(Context& ctx) {
  ctx.json(json::object{{"files", jsonableTaskImages(task::Manager->Images())}});
}

}  // namespace kivo::web
