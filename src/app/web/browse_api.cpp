/*
 * Answers a folder listing in one pass: the query is read from the request target, a path that
 * cannot be carried in JSON is refused, and the rest is made absolute, listed and written out as
 * JSON. Refusals and listing errors leave through one helper, which records the reason on the
 * context and sends the same text in the body. The UTF-8 check is used twice, on the requested
 * path and on each name found. No state is kept between requests.
 */
#include "app/web/browse_api.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "app/util/list_folder.hpp"
#include "app/util/path.hpp"
#include "app/util/user_file.hpp"
#include "app/web/http/json.hpp"

namespace kivo::web {
namespace {

namespace json = boost::json;

struct Query {
  std::string path;
  bool hidden = false;
};

// The first value of each parameter, percent-decoded; the page sends them encodeURIComponent'ed.
Query readQuery(std::string_view target) {
  Query query;
  auto url = boost::urls::parse_origin_form(target);
  // A target that does not parse gives the empty query, so the request is answered like one
  // without a path: with the home folder, hidden entries off.
  if (!url) return query;
  bool sawPath = false;
  for (const auto& param : url->params()) {
    if (param.key == "path" && !sawPath) {
      query.path = param.value;
      sawPath = true;
    } else if (param.key == "hidden") {
      query.hidden = param.value == "1" || param.value == "true";
    }
  }
  return query;
}

// The lead byte fixes the sequence length, and each byte after it must have the form 10xxxxxx. For
// C3 A9, C3 >> 5 is 6, so the length is 2; A9 >> 6 is 2, so the pair passes and i moves on by 2.
// A9 on its own matches no lead pattern, gets length 0 and fails. Empty text is valid.
bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    // Overlong forms and surrogates would decode to another name than the bytes on disk.
    const auto second = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    // C0 and C1 could only spell ASCII in two bytes: C0 AF would be another form of "/".
    if (length == 2 && c < 0xc2) return false;
    if (length == 3 && ((c == 0xe0 && second < 0xa0) || (c == 0xed && second >= 0xa0))) return false;
    // F0 followed by less than 90 is overlong; F4 90 would already be 0x110000, one past the last
    // code point.
    if (length == 4 && ((c == 0xf0 && second < 0x90) || c > 0xf4 || (c == 0xf4 && second >= 0x90)))
      return false;
    i += length;
  }
  return true;
}

void answerError(Context& ctx, http::status status, std::string_view code, const std::string& path,
                 std::string reason) {
  ctx.recordError(reason);
  ctx.text(status, kJsonType, toJson(json::object{{"error", code}, {"path", path}, {"reason", reason}}));
}

struct Failure {
  http::status status;
  std::string_view code;
  std::string_view reason;
};

// An empty reason tells Browse to send the listing's own error message instead of a fixed text.
Failure failureFor(int errnum) {
  switch (errnum) {
    case ENOENT: return {http::status::not_found, "not_found", "no such folder"};
    case EACCES:
    case EPERM: return {http::status::forbidden, "not_readable", "the folder cannot be read"};
    case ENOTDIR: return {http::status::bad_request, "not_a_folder", "not a folder"};
    default: return {http::status::not_found, "not_found", ""};  // e.g. a loop of links: the reason tells
  }
}

// An unset, empty or relative HOME gives "/", so the result is always absolute.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home == '/' ? home : "/";
}

}  // namespace

void Browse(Context& ctx) {
  const Query query = readQuery(ctx.request.target());
  // Every name in the answer must be one the page can send back to /include unchanged, and JSON
  // can only carry UTF-8: other names would come back as U+FFFD and mean another file.
  if (util::hasNulByte(query.path))
    return answerError(ctx, http::status::bad_request, "bad_path", "", "the path holds a NUL byte");
  if (!validUtf8(query.path))
    return answerError(ctx, http::status::bad_request, "bad_path", "", "the path is not valid UTF-8");
  const std::string folder =
      util::cleanPath(util::absolutePath(query.path.empty() ? homeFolder() : query.path));
  util::FolderListing listing = util::listFolder(folder, query.hidden);
  if (listing.err) {
    const Failure failure = failureFor(listing.errnum);
    return answerError(ctx, failure.status, failure.code, folder,
                       failure.reason.empty() ? listing.err.message() : std::string(failure.reason));
  }
  json::array entries;
  for (const util::FolderEntry& entry : listing.entries) {
    // An entry with such a name is left out without notice; the rest of the folder is still
    // listed.
    if (!validUtf8(entry.name)) continue;
    json::object item{{"kind", entry.kind == util::EntryKind::Folder ? "folder" : "image"},
                      {"name", entry.name}};
    if (entry.kind == util::EntryKind::Image) item["size"] = entry.size;
    entries.push_back(std::move(item));
  }
  ctx.json(json::object{{"entries", std::move(entries)}, {"path", folder}});
}

}  // namespace kivo::web
