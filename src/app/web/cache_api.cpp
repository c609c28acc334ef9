/*
 * Turns a single result of task::describeCache into one JSON object: a count and byte total for
 * each group of files, then a list of the originals kept. The handler changes nothing in the
 * cache, and all figures in an answer come from that one call.
 */
#include "app/web/cache_api.hpp"

#include <boost/json.hpp>

#include "app/task/cache_contents.hpp"

namespace kivo::web {
namespace {

namespace json = boost::json;

json::object filesSize(const task::FilesSize& size) { return {{"count", size.count}, {"bytes", size.bytes}}; }

// The switch has no default, so a compiler can warn when a new kind is not handled; a value
// outside the enumeration falls through to the last return and is reported as "unrecorded".
std::string_view kindName(task::KeptKind kind) {
  switch (kind) {
    case task::KeptKind::Undo: return "undo";
    case task::KeptKind::MovedAside: return "movedAside";
    case task::KeptKind::Unrecorded: return "unrecorded";
  }
  return "unrecorded";
}

// The file, kind and bytes members are always present. An empty path or a zero time is left out
// rather than sent as "" or 0, so a client must test for the member before using it.
json::object original(const task::KeptOriginal& kept) {
  json::object entry{{"file", kept.file}, {"kind", kindName(kept.kind)}, {"bytes", kept.bytes}};
  if (!kept.path.empty()) entry["path"] = kept.path;
  if (kept.compressedAt != 0) entry["compressedAt"] = kept.compressedAt;
  if (kept.movedAsideAt != 0) entry["movedAsideAt"] = kept.movedAsideAt;
  if (kept.deleteAfter != 0) entry["deleteAfter"] = kept.deleteAfter;
  return entry;
}

}  // namespace

void Cache(Context& ctx) {
  const task::CacheContents contents = task::describeCache();
  json::array originals;
  originals.reserve(contents.originals.size());
  for (const task::KeptOriginal& kept : contents.originals) originals.push_back(original(kept));
  ctx.json(json::object{{"folder", contents.folder},
                        {"bytes", contents.bytes},
                        {"keepDays", contents.keepDays},
                        {"undo", filesSize(contents.undo)},
                        {"movedAside", filesSize(contents.movedAside)},
                        {"unrecorded", filesSize(contents.unrecorded)},
                        {"thumbnails", filesSize(contents.thumbnails)},
                        {"journal", filesSize(contents.journal)},
                        {"outputResults", contents.outputResults},
                        {"originals", std::move(originals)}});
}

}  // namespace kivo::web
