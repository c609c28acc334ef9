#include "app/options.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <vector>

#include <fmt/format.h>

namespace kivo {
namespace {

struct OptionDef {
  std::string_view name;
  std::string_view type;  // "int" or "string"
  std::string_view help;
  std::function<std::string(const Options&)> defaultText;
  // The reason the value is refused ("parse error", ...), or nothing when it was taken.
  std::function<std::optional<std::string>(Options&, const std::string&)> set;
};

OptionDef textOption(std::string_view name, std::string_view help, std::string Options::*field,
                     bool quoted = false) {
  return {name, "string", help,
          [field, quoted](const Options& o) { return quoted ? "\"" + o.*field + "\"" : o.*field; },
          [field](Options& o, const std::string& v) -> std::optional<std::string> {
            o.*field = v;
            return std::nullopt;
          }};
}

// An option that may be given several times, each value added to the list.
OptionDef listOption(std::string_view name, std::string_view help, std::vector<std::string> Options::*field) {
  return {name, "string", help, [](const Options&) { return std::string(); },
          [field](Options& o, const std::string& v) -> std::optional<std::string> {
            (o.*field).push_back(v);
            return std::nullopt;
          }};
}

// Seconds that a deadline may lie ahead: a year. Far more would overflow the clocks' nanoseconds
// and turn a generous limit into one that is over at once.
constexpr int64_t kMostSeconds = 365 * 24 * 3600;
// Connections: as many descriptors as a Linux process may ever open.
constexpr int64_t kMostConnections = 1 << 20;

// An integer option whose value must lie between least and most.
OptionDef countOption(std::string_view name, std::string_view help, int64_t Options::*field, int64_t least,
                      int64_t most = INT64_MAX) {
  return {name, "int", help, [field](const Options& o) { return std::to_string(o.*field); },
          [field, least, most](Options& o, const std::string& v) -> std::optional<std::string> {
            auto n = parseInteger(v);
            if (!n) return "parse error";
            if (*n < least) return fmt::format("less than {}", least);
            if (*n > most) return fmt::format("more than {}", most);
            o.*field = *n;
            return std::nullopt;
          }};
}

const std::vector<OptionDef>& options() {
  static const std::vector<OptionDef> kOptions{
      textOption("allowOrigin", "comma-separated web origins allowed besides loopback ones",
                 &Options::allowOrigin),
      listOption("allowUser",
                 "a local user whose connections are served besides the server's own (repeatable)",
                 &Options::allowUsers),
      textOption("binDir", "dir for image processing executables", &Options::binDir),
      textOption("cacheDir", "dir for image backup and thumbnails", &Options::cacheDir),
      textOption("host", "address to listen on", &Options::host, /*quoted=*/true),
      countOption("idleTimeout", "seconds a kept-alive connection may wait for its next request",
                  &Options::idleTimeout, 1, kMostSeconds),
      countOption(
          "keepDays",
          "days an original moved aside for a newer backup of its image is kept in the cache; 0 keeps it",
          &Options::keepDays, 0, kMostSeconds / (24 * 3600)),
      countOption("maxConnections", "connections served at once; further ones wait to be accepted",
                  &Options::maxConnections, 1, kMostConnections),
      countOption("pingInterval",
                  "seconds of silence after which a WebSocket client is pinged, and closed when it then "
                  "answers nothing for as long again",
                  &Options::pingInterval, 1, kMostSeconds),
      // The listener checks the range, so that an out-of-range port fails like a port in use.
      countOption("port", "server port", &Options::port, INT64_MIN),
      countOption("readTimeout", "seconds a request's head and body may take to arrive",
                  &Options::readTimeout, 1, kMostSeconds),
      textOption("token",
                 "the token every request must show (made at start when the host is not a loopback address)",
                 &Options::token),
      // Saturated where it is turned into bytes: a limit beyond every machine's memory is none.
      countOption("toolMemory",
                  "MiB of memory one image tool run may use before it is stopped; 0 for no limit",
                  &Options::toolMemory, 0),
      countOption("toolTimeout", "seconds one image tool run may take before it is stopped; 0 for no limit",
                  &Options::toolTimeout, 0, kMostSeconds),
      countOption("writeTimeout",
                  "seconds a client may take none of an answer or download before its connection is closed",
                  &Options::writeTimeout, 1, kMostSeconds),
  };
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
    // Only a lower-case "x" names hexadecimal; "0X", "0o" and "0b" are not in the grammar and
    // fail as octal digits.
    if (s[1] == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // from_chars takes digits only: no second sign, prefix or white space slips through.
  uint64_t value = 0;
  const char* end = s.data() + s.size();
  auto [stop, ec] = std::from_chars(s.data(), end, value, base);
  if (s.empty() || ec != std::errc() || stop != end) return std::nullopt;
  if (value > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return std::nullopt;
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
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));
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
    if (auto refused = def->set(parsed.options, *value))
      return fail(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, *refused));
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
