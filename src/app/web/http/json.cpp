/*
 * Turns a JSON value into text by walking it recursively and appending to a single string.
 * appendValue writes scalars itself, sends strings and keys through appendJsonString, and goes
 * back and forth with appendObject for nested objects. Sorting the members makes the text
 * independent of the order in which they were inserted. The escaping makes the output valid UTF-8
 * whatever bytes the strings hold.
 */
#include "app/web/http/json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace kivo::web {
namespace {

// An ASCII character written as it is inside a JSON string.
bool isPlain(unsigned char c) {
  // "<", ">" and "&" are excluded so that the text cannot close a tag or start an entity when
  // placed inside HTML.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  // The index i must be inside s; the bytes after it are checked against the end by cont, so a
  // sequence cut off at the end gives 0.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte sequences begin at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    // Below 0x90 the form is overlong; after 0xF4, 0x90 and above would lie past U+10FFFF, the
    // last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Declared ahead because objects and values call each other.
void appendValue(std::string& out, const boost::json::value& v);

void appendObject(std::string& out, const boost::json::object& o) {
  const auto members = sortedMembers(o);
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, members[i]->key());
    out += ':';
    appendValue(out, members[i]->value());
  }
  out += '}';
}

void appendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: {
      // JSON has no infinities nor NaN: like JavaScript's JSON.stringify, write them as null.
      const double d = v.get_double();
      // The shortest digits that read back as the same double: 0.1 is written as 0.1.
      if (std::isfinite(d)) fmt::format_to(std::back_inserter(out), "{}", d);
      else out += "null";
      break;
    }
    case boost::json::kind::string: appendJsonString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: appendObject(out, v.get_object()); break;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(s, i);
      // Only one byte is skipped, so reading resumes at the next possible start: the cut-off pair
      // E2 82 gives two replacements, and a valid character after a bad byte is kept.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (isPlain(c)) {  // a run of plain characters goes in at once
      size_t end = i + 1;
      while (end < s.size() && isPlain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);  // a control character
    }
    ++i;
  }
  out += '"';
}

// The pointers lead into object, so they hold only while it lives and is not changed.
std::vector<const boost::json::key_value_pair*> sortedMembers(const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return members;
}

std::string toJson(const boost::json::value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace kivo::web
