#include "app/web/binding.hpp"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <strings.h>
#include <charconv>
#include <functional>
#include <optional>
#include <string>

namespace kivo::web {
namespace {

namespace json = boost::json;

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const json::value& v, std::string_view where, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", kindName(v), where, want);
}

// The UTF-16 code unit that the escape "\\uXXXX" at text[at] names, or nothing when none is there.
std::optional<unsigned> escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  auto [end, ec] = std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
  if (ec != std::errc() || end != text.data() + at + 6) return std::nullopt;
  return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// JavaScript's JSON.stringify writes half a surrogate pair as an escape when a file name is not
// valid UTF-16, and Boost.JSON refuses such text. Each unpaired half is taken as U+FFFD instead:
// its escape is rewritten to "\\ufffd", which has the same length. Nothing when there is none.
std::optional<std::string> withUnpairedSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    std::optional<unsigned> unit = escapedUnit(text, at);
    if (!unit) {
      at += 2;  // another escape, such as "\\\\", whose second character starts nothing
      continue;
    }
    std::optional<unsigned> next = escapedUnit(text, at + 6);
    if (isHighSurrogate(*unit) && next && isLowSurrogate(*next)) {
      at += 12;
      continue;
    }
    if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
      if (!out) out.emplace(text);
      out->replace(at, 6, "\\ufffd");
    }
    at += 6;
  }
  return out;
}

// Reads the first JSON value of the body; what follows it is not examined.
Error parseFirstValue(std::string_view body, json::value& out) {
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Error::New("EOF");
  std::optional<std::string> replaced = withUnpairedSurrogatesReplaced(body);
  if (replaced) body = *replaced;
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data() + start, body.size() - start, ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (ec == json::error::incomplete) return Error::New("unexpected EOF");
    return Errorf("invalid JSON: {}", ec.message());
  }
  out = parser.release();
  return {};
}

using FieldDecoder = std::function<Error(const json::value&)>;
struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// Decodes every member of obj into the field it names; the exact key is preferred over one that
// differs only in letter case. Keys that name no field are added to ignored (when given), after
// the prefix.
Error decodeFields(const json::object& obj, const std::vector<Field>& fields,
                   std::vector<std::string>* ignored = nullptr, std::string_view prefix = {}) {
  for (const auto& member : obj) {
    const Field* match = nullptr;
    for (const Field& f : fields)
      if (member.key() == f.key) match = &f;
    if (!match)
      for (const Field& f : fields)
        if (member.key().size() == f.key.size() &&
            ::strncasecmp(member.key().data(), f.key.data(), f.key.size()) == 0)
          match = &f;
    if (!match && ignored) ignored->push_back(std::string(prefix) + std::string(member.key()));
    if (!match || member.value().is_null()) continue;
    if (Error err = match->decode(member.value())) return err;
  }
  return {};
}

FieldDecoder stringList(std::vector<std::string>& out, std::string_view where) {
  return [&out, where](const json::value& v) -> Error {
    if (!v.is_array()) return typeError(v, where, "[]string");
    std::vector<std::string> items;
    for (const auto& e : v.get_array()) {
      if (e.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!e.is_string()) return typeError(e, where, "string");
      items.emplace_back(e.get_string());
    }
    out = std::move(items);
    return {};
  };
}

FieldDecoder string(std::string& out, std::string_view where) {
  return [&out, where](const json::value& v) -> Error {
    if (!v.is_string()) return typeError(v, where, "string");
    out = v.get_string();
    return {};
  };
}

FieldDecoder boolean(bool& out, std::string_view where) {
  return [&out, where](const json::value& v) -> Error {
    if (!v.is_bool()) return typeError(v, where, "bool");
    out = v.get_bool();
    return {};
  };
}

Error bindRecord(std::string_view body, std::string_view record, const std::vector<Field>& fields,
                 std::vector<std::string>* ignored = nullptr) {
  json::value top;
  if (Error err = parseFirstValue(body, top)) return err;
  if (top.is_null()) return {};
  if (!top.is_object()) return typeError(top, "value", record);
  return decodeFields(top.get_object(), fields, ignored);
}

}  // namespace

Error bindJson(std::string_view body, PathList& out) {
  return bindRecord(body, "PathList", {{"paths", stringList(out.Paths, "field PathList.paths")}});
}

Error bindJson(std::string_view body, IDList& out) {
  return bindRecord(body, "IDList", {{"ids", stringList(out.IDs, "field IDList.ids")}});
}

Error bindJson(std::string_view body, IDsAndOption& out) {
  FieldDecoder option = [&out](const json::value& v) -> Error {
    if (!v.is_object()) return typeError(v, "field IDsAndOption.option", "Option");
    return decodeFields(
        v.get_object(),
        {{"outputDir", string(out.Option.OutputDir, "field Option.outputDir")},
         {"format", string(out.Option.Format, "field Option.format")},
         {"keepDates", boolean(out.Option.KeepDates, "field Option.keepDates")},
         {"lossless", boolean(out.Option.Lossless, "field Option.lossless")},
         {"metadata", string(out.Option.Metadata, "field Option.metadata")},
         {"createOutputDir", boolean(out.Option.CreateOutputDir, "field Option.createOutputDir")},
         {"keepFolders", boolean(out.Option.KeepFolders, "field Option.keepFolders")}},
        &out.Ignored, "option.");
  };
  return bindRecord(body, "IDsAndOption",
                    {{"ids", stringList(out.IDs, "field IDsAndOption.ids")}, {"option", option}},
                    &out.Ignored);
}

}  // namespace kivo::web
