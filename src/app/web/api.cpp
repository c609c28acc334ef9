#include "app/web/api.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"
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
std::string filesAnswer(std::span<const task::ImagePtr> images) {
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

// The summaries of `images`, one page of `total` images: the header tells how many there are in
// all, so a client that asked for the first rows can lay out the whole list.
void answerFiles(Context& ctx, std::span<const task::ImagePtr> images, size_t total) {
  ctx.response.set("X-Total-Count", std::to_string(total));
  ctx.text(http::status::ok, kJsonType, filesAnswer(images));
}
void answerFiles(Context& ctx, const std::vector<task::ImagePtr>& images) {
  answerFiles(ctx, images, images.size());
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

// Tells one run of the server from the next: made once per process, from the system's randomness.
const std::string& instanceId() {
  static const std::string id = [] {
    std::random_device random;
    const uint64_t high = (uint64_t{random()} << 32) | random(), low = (uint64_t{random()} << 32) | random();
    return fmt::format("{:016x}{:016x}", high, low);
  }();
  return id;
}

// The filters of GET /images: ?folder=<path> (that folder and below) and ?ids=1,2,3; and the page
// of what they leave: ?offset= images skipped, ?limit= images at most.
struct ImagesQuery {
  std::optional<std::string> folder;
  std::optional<std::vector<std::string>> ids;
  size_t offset = 0;
  std::optional<size_t> limit;
  std::string error;  // why the query cannot be answered, for people
};

// A count in a query: digits only, no sign, no more than a size holds.
std::optional<size_t> readCount(std::string_view text) {
  size_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void readPage(ImagesQuery& query, std::string_view key, std::string_view value) {
  const std::optional<size_t> count = readCount(value);
  if (!count) query.error = fmt::format("{} is not a whole number", key);
  else if (key == "offset") query.offset = *count;
  else query.limit = count;
}

ImagesQuery readImagesQuery(std::string_view target) {
  ImagesQuery query;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return query;
  for (const auto& param : url->params()) {
    if (param.key == "folder" && !query.folder) query.folder = param.value;
    if (param.key == "ids" && !query.ids) {
      query.ids.emplace();
      for (std::string_view rest = param.value; !rest.empty();) {
        const size_t comma = rest.find(',');
        if (std::string_view id = rest.substr(0, comma); !id.empty()) query.ids->emplace_back(id);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    if (param.key == "offset" || param.key == "limit") readPage(query, param.key, param.value);
  }
  return query;
}

// The images the filters of the query leave, in byte order of their paths.
std::vector<task::ImagePtr> imagesFiltered(const ImagesQuery& query) {
  if (!query.folder && !query.ids) return task::Manager->Images();
  std::vector<task::ImagePtr> images =
      query.folder ? task::Manager->ImagesIn(*query.folder) : task::Manager->ImagesNamed(*query.ids);
  if (query.folder && query.ids) {
    const std::set<std::string_view> named(query.ids->begin(), query.ids->end());
    std::erase_if(images, [&named](const task::ImagePtr& image) {
      return !named.contains(image->ID) && !named.contains(image->Path);
    });
  }
  std::sort(images.begin(), images.end(),
            [](const task::ImagePtr& a, const task::ImagePtr& b) { return a->Path < b->Path; });
  images.erase(std::unique(images.begin(), images.end()), images.end());
  return images;
}

// The keys an answer of /compress lists, and that the log warns about once per request: a
// misspelt option would otherwise turn "into this folder" into "in place" unnoticed.
void warnIgnored(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return;
  std::string keys;
  for (const std::string& key : ignored) keys += (keys.empty() ? "" : ", ") + key;
  log::warn("[http] /compress ignored unknown keys: {}", keys);
}

}  // namespace

void Info(Context& ctx) { ctx.json(json::object{{"ack", true}, {"instance", instanceId()}}); }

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

// {"ack":true,"batch":b,"queued":n,"seq":s,"seqV2":s2} and "ignored" when keys were unknown. s and
// s2 are the numbers of the last events before the images were queued: any event of theirs with a
// larger number is newer than their being queued.
void Compress(Context& ctx) {
  IDsAndOption body;
  if (!bindBody(ctx, body)) return;
  warnIgnored(body.Ignored);
  // One record per request, shared by all its images and kept by them after the request.
  auto option = std::make_shared<const task::Option>(std::move(body.Option));
  const EventNumbers before = lastEventNumbers();
  const task::TaskManager::Queued queued = task::Manager->Compress(body.IDs, option);
  json::object answer{{"ack", true},
                      {"batch", queued.batch},
                      {"queued", queued.queued},
                      {"seq", before.original},
                      {"seqV2", before.extended}};
  if (!body.Ignored.empty()) answer["ignored"] = json::value_from(body.Ignored);
  ctx.json(answer);
}

void Cancel(Context& ctx) {
  IDList body;
  if (!bindBody(ctx, body)) return;
  task::Manager->Cancel(body.IDs);
  ctx.json(json::object{{"success", true}});
}

// {"images":[{"code":…,"compressedSize":…,"id":…,"originalSize":…,"reason":…,"resultPath":…,
// "state":…},…],"instance":…,"seq":n,"seqV2":m}: every image's state as it is after at least the
// events up to n (m on the extended channel), which are read first.
void State(Context& ctx) {
  const EventNumbers seq = lastEventNumbers();
  json::array images;
  for (const auto& [image, status] : task::Manager->States()) {
    json::object entry{{"id", image->ID},
                       {"originalSize", image->OriginalSize},
                       {"state", task::jobStateName(status.state)}};
    if (status.state == task::JobState::Failed || status.state == task::JobState::NotSmaller) {
      entry["reason"] = status.reason;
      entry["code"] = status.code.empty() ? "failed" : status.code;
    }
    if (image->IsCompressed.load()) entry["compressedSize"] = image->CompressedSize.load();
    // Any window, also one opened later, can show where a result went.
    if (std::string result = image->ResultElsewhere(); !result.empty())
      entry["resultPath"] = std::move(result);
    images.push_back(std::move(entry));
  }
  ctx.json(json::object{{"images", std::move(images)},
                        {"instance", instanceId()},
                        {"seq", seq.original},
                        {"seqV2", seq.extended}});
}

// Without a filter, every image (the answer it always was); ?ids= and ?folder= narrow it down,
// ?offset= and ?limit= give one page of it.
void RegisterImages(Context& ctx) {
  const ImagesQuery query = readImagesQuery(ctx.request.target());
  if (!query.error.empty()) {
    ctx.recordError(query.error);
    return ctx.text(http::status::bad_request, kJsonType,
                    toJson(json::object{{"error", "bad_query"}, {"reason", query.error}}));
  }
  const std::vector<task::ImagePtr> images = imagesFiltered(query);
  const size_t start = std::min(query.offset, images.size());
  const size_t count = std::min(query.limit.value_or(images.size()), images.size() - start);
  answerFiles(ctx, std::span(images).subspan(start, count), images.size());
}

// From the embedded store, as the placeholder picture is: the reference always matches the binary.
void OpenAPI(Context& ctx) { ctx.text(http::status::ok, kJsonType, *FSMustByte(false, "/openapi.json")); }

}  // namespace kivo::web
