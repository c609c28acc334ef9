#include "app/web/files/media_type.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <unordered_map>

#include "app/util/file_io.hpp"

namespace kivo::web {
namespace {

using TypeTable = std::unordered_map<std::string, std::string>;

// Always these, whatever the system's table says.
const std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".gif", "image/gif"}, {".webp", "image/webp"},
};

constexpr std::string_view kSystemTable = "/etc/mime.types";

// Text types without a charset are sent as UTF-8, so that browsers do not guess one.
std::string withCharset(std::string type) {
  if (type.rfind("text/", 0) == 0 && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

// Lines "type ext ext ...", "#" starting a comment; a later line wins over an earlier one.
void readSystemTable(TypeTable& table) {
  auto [text, err] = util::readFile(std::string(kSystemTable));
  if (err) return;  // a system without the table still knows the built-in types
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    while (words >> extension) table["." + extension] = withCharset(type);
  }
}

const TypeTable& typeTable() {
  static const TypeTable table = [] {
    TypeTable t;
    readSystemTable(t);
    for (auto [extension, type] : kBuiltinTypes) t[std::string(extension)] = type;
    return t;
  }();
  return table;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One row of the image signature table.
struct Signature {
  std::string_view pattern;
  std::string_view anyByteAt;  // as long as pattern: 'x' where any byte is accepted
  std::string_view type;
};

using namespace std::string_view_literals;
const Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, "...."sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "...."sv, "image/x-icon"},
    {"BM"sv, ".."sv, "image/bmp"},
    {"GIF87a"sv, "......"sv, "image/gif"},
    {"GIF89a"sv, "......"sv, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "....xxxx......"sv, "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, "........"sv, "image/png"},
    {"\xff\xd8\xff"sv, "..."sv, "image/jpeg"},
};

bool matches(const Signature& s, std::string_view head) {
  if (head.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i)
    if (s.anyByteAt[i] != 'x' && head[i] != s.pattern[i]) return false;
  return true;
}

// The control characters that never occur in text.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string contentTypeOfName(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto it = typeTable().find(lowerCase(name.substr(dot)));
  return it == typeTable().end() ? std::string() : it->second;
}

std::string contentTypeOfBytes(std::string_view head) {
  head = head.substr(0, kSniffLength);
  for (const Signature& s : kImageSignatures)
    if (matches(s, head)) return std::string(s.type);
  bool binary = std::any_of(head.begin(), head.end(),
                            [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace kivo::web
