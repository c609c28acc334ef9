#include "app/options.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

namespace kivo {
namespace {

struct OptionDef {
  std::string_view name;
  std::string_view type;  // "int" or "string"
  std::string_view help;
  std::function<std::string(const Options&)> defaultText;
  std::function<bool(Options&, const std::string&)> set;  // false: the value does not parse
};

// A count that may not be negative.
bool setCount(int64_t& field, const std::string& text) {
  auto n = parseInteger(text);
  if (!n || *n < 0) return false;
  field = *n;
  return true;
}

const std::array<OptionDef, 7>& options() {
  static const std::array<OptionDef, 7> kOptions{{
      {"allowOrigin", "string", "comma-separated web origins allowed besides loopback ones",
       [](const Options& o) { return o.allowOrigin; },
       [](Options& o, const std::string& v) { o.allowOrigin = v; return true; }},
      {"binDir", "string", "dir for image processing executables",
       [](const Options& o) { return o.binDir; },
       [](Options& o, const std::string& v) { o.binDir = v; return true; }},
      {"cacheDir", "string", "dir for image backup and thumbnails",
       [](const Options& o) { return o.cacheDir; },
       [](Options& o, const std::string& v) { o.cacheDir = v; return true; }},
      {"host", "string", "address to listen on",
       [](const Options& o) { return "\"" + o.host + "\""; },
       [](Options& o, const std::string& v) { o.host = v; return true; }},
      {"port", "int", "server port",
       [](const Options& o) { return std::to_string(o.port); },
       [](Options& o, const std::string& v) {
         auto n = parseInteger(v);
         if (n) o.port = *n;
         return n.has_value();
       }},
      {"toolMemory", "int", "MiB of memory one image tool run may use before it is stopped; 0 for no limit",
       [](const Options& o) { return std::to_string(o.toolMemory); },
       [](Options& o, const std::string& v) { return setCount(o.toolMemory, v); }},
      {"toolTimeout", "int", "seconds one image tool run may take before it is stopped; 0 for no limit",
       [](const Options& o) { return std::to_string(o.toolTimeout); },
       [](Options& o, const std::string& v) { return setCount(o.toolTimeout, v); }},
  }};
  return kOptions;
}

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& s : options())
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::optional<int64_t> parseInteger(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::string digits(s);
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(digits.c_str(), &end, base);
  if (errno || *end != '\0' || digits.front() == '-' || digits.front() == '+' || digits.front() == ' ')
    return std::nullopt;
  if (value > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  auto fail = [&](std::string message) {
    parsed.failure = std::move(message);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends them too
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionDef* def = findOption(name);
    if (!def) {
      if (name == "h" || name == "help") {
        parsed.help = true;
        return parsed;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (!def->set(parsed.options, *value))
      return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
  }
  return parsed;
}

std::string usage(const std::string& program) {
  Options defaults;
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const OptionDef& s : options()) {
    text += fmt::format("  -{} {}\n    \t{}", s.name, s.type, s.help);
    std::string def = s.defaultText(defaults);
    if (!def.empty()) text += fmt::format(" (default {})", def);
    text += '\n';
  }
  return text;
}

}  // namespace kivo
