// The JSON answer writer. Raw bytes as a string: the literal parses back, has no raw "<", ">",
// "&", U+2028, U+2029 or control character, and gives the bytes back exactly when they were
// valid UTF-8. The same bytes as a JSON document: the written text parses back to an equal
// value, with every object's keys in byte order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/web/http/json.hpp"
#include "check.hpp"

namespace {

namespace json = boost::json;

// Decoded code point by code point, the way RFC 3629 states it: shortest form only, no
// surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t n = lead < 0x80             ? 1
               : (lead & 0xE0) == 0xC0 ? 2
               : (lead & 0xF0) == 0xE0 ? 3
               : (lead & 0xF8) == 0xF0 ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

void checkString(std::string_view bytes) {
  std::string literal;
  kivo::web::appendJsonString(literal, bytes);
  for (unsigned char c : literal) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  FUZZ_CHECK(literal.find("\xE2\x80\xA8") == std::string::npos &&
             literal.find("\xE2\x80\xA9") == std::string::npos);
  boost::system::error_code ec;
  json::value back = json::parse(literal, ec);
  FUZZ_CHECK(!ec && back.is_string());
  FUZZ_CHECK((std::string_view(back.get_string()) == bytes) == validUtf8(bytes));
}

// Boost.JSON 1.81 reads some long numbers a step or two off the nearest double, so a double
// that went through its parser twice is compared by the count of doubles between.
bool nearlySame(double a, double b) {
  if (a == b) return true;
  if (std::signbit(a) != std::signbit(b)) return false;
  std::int64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x - y >= -2 && x - y <= 2;
}

// Equal as JSON: numbers by value, since 1.0 is written as 1 and read back as an integer, and a
// number JSON cannot hold as null.
bool sameValue(const json::value& a, const json::value& b) {
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return nearlySame(a.to_number<double>(), b.to_number<double>());
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    return false;  // the parser gives int64 for every integer that fits it
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const json::value* other = y.if_contains(member.key());
        if (!other || !sameValue(member.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// The parser keeps members in the order they were written.
bool keysInByteOrder(const json::value& v) {
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!keysInByteOrder(e)) return false;
  } else if (v.is_object()) {
    const json::key_value_pair* previous = nullptr;
    for (const auto& member : v.get_object()) {
      if (previous && !(previous->key() < member.key())) return false;
      if (!keysInByteOrder(member.value())) return false;
      previous = &member;
    }
  }
  return true;
}

void checkDocument(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return;
  std::string written = kivo::web::toJson(value);
  json::value back = json::parse(written, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(sameValue(value, back));
  FUZZ_CHECK(keysInByteOrder(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkString(bytes);
  checkDocument(bytes);
  return 0;
}
