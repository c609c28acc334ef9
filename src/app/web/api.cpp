#include "app/web/api.hpp"

#include <malloc.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "app/task/task_manager.hpp"
#include "app/util/prefault.hpp"
#include "app/util/user_file.hpp"
#include "app/web/assets/asset_store.hpp"
#include "app/web/binding.hpp"
#include "app/web/http/json.hpp"
#include "app/web/ws/broadcast.hpp"

namespace kivo::web {
namespace {

namespace json = boost::json;

// The answer {"files":[...]} with the summaries, keys in byte order (compressedSize, id,
// originalSize, path), written straight into one buffer sized up front: a listing of tens of
// thousands of images is one pass over them and megabytes that are never copied.
std::string filesAnswer(const std::vector<task::ImagePtr>& images) {
  constexpr size_t kFixedPerImage = 96;  // keys, punctuation and numbers
  size_t estimate = 16;
  for (const task::ImagePtr& image : images)
    estimate += kFixedPerImage + image->ID.size() + image->Path.size();
  std::string out;
  out.reserve(estimate);
  util::prefaultForWrite(out.data(), estimate);
  out += "{\"files\":[";
  for (const task::ImagePtr& image : images) {
    if (&image != images.data()) out += ',';
    out += '{';
    if (image->IsCompressed.load())
      fmt::format_to(std::back_inserter(out), "\"compressedSize\":{},", image->CompressedSize.load());
    out += "\"id\":";
    appendJsonString(out, image->ID);
    fmt::format_to(std::back_inserter(out), ",\"originalSize\":{},\"path\":", image->OriginalSize);
    appendJsonString(out, image->Path);
    out += '}';
  }
  out += "]}";
  return out;
}

void answerFiles(Context& ctx, const std::vector<task::ImagePtr>& images) {
  ctx.text(http::status::ok, kJsonType, filesAnswer(images));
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
  // Its C string would end at the NUL and name another file: such a path contributes nothing.
  if (std::erase_if(body.Paths, [](const std::string& path) { return util::hasNulByte(path); }) > 0)
    ctx.recordError("path holds a NUL byte");
  answerFiles(ctx, task::Manager->Include(body.Paths));
  ::malloc_trim(0);  // a large scan leaves freed memory that the server should not keep
}

void Remove(Context& ctx) {
  IDList body;
  if (!bindBody(ctx, body)) return;
  task::Manager->Remove(body.IDs);
  ctx.json(json::object{{"success", true}});
}

void Restore(Context& ctx) {
  IDList body;
  if (!bindBody(ctx, body)) return;
  task::Manager->Restore(body.IDs);
  ctx.json(json::object{{"success", true}});
}

void Compress(Context& ctx) {
  IDsAndOption body;
  if (!bindBody(ctx, body)) return;
  // One record per request, shared by all its images and kept by them after the request.
  auto option = std::make_shared<const task::Option>(std::move(body.Option));
  task::Manager->Compress(body.IDs, option);
  ctx.json(json::object{{"ack", true}});
}

// {"images":[{"id":…,"reason":…,"state":…},…],"seq":n}: every image's state as it is after at least
// the events up to n, which is read first.
void State(Context& ctx) {
  const uint64_t seq = lastEventSeq();
  json::array images;
  for (const auto& [image, status] : task::Manager->States()) {
    json::object entry{{"id", image->ID}, {"state", task::jobStateName(status.state)}};
    if (status.state == task::JobState::Failed || status.state == task::JobState::NotSmaller)
      entry["reason"] = status.reason;
    images.push_back(std::move(entry));
  }
  ctx.json(json::object{{"images", std::move(images)}, {"seq", seq}});
}

void RegisterImages(Context& ctx) { answerFiles(ctx, task::Manager->Images()); }

// From the embedded store, as the placeholder picture is: the reference always matches the binary.
void OpenAPI(Context& ctx) { ctx.text(http::status::ok, kJsonType, *FSMustByte(false, "/openapi.json")); }

}  // namespace kivo::web
