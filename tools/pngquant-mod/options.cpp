/*
 * Walks argv once from left to right, trying each argument as a known switch and then as the input
 * name. Values pass through small parsers that write their target only when the whole text is
 * valid. The first problem ends the walk and comes back as text, an empty string meaning success;
 * fields set before that point stay changed.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace pngquantmod {
namespace {

bool parseInt(std::string_view text, int low, int high, int& value) {
  int v = 0;
  // from_chars stops at the first character it cannot use, so comparing end with the text's end is
  // what refuses "80x". An empty text fails through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  value = v;
  return true;
}

// "MIN-MAX" or "MAX" (then MIN is 0), as pngquant reads it.
bool parseQuality(std::string_view text, Options& options) {
  // The first dash splits "60-80" into 60 and 80. "-80" leaves an empty MIN and "60-" an empty
  // MAX, and parseInt refuses both.
  const size_t dash = text.find('-');
  int low = 0, high = 100;
  if (dash == std::string_view::npos) {
    if (!parseInt(text, 0, 100, high)) return false;
  } else if (!parseInt(text.substr(0, dash), 0, 100, low) || !parseInt(text.substr(dash + 1), 0, 100, high) ||
             low > high) {
    return false;
  }
  options.minQuality = low;
  options.maxQuality = high;
  return true;
}

// "--name=value", or "--name value" taking the next argument.
bool takeValue(std::string_view arg, std::string_view name, int argc, const char* const* argv, int& i,
               std::string_view& value) {
  if (arg.substr(0, name.size()) != name) return false;
  if (arg.size() == name.size()) {
    // i is the caller's loop counter, so the consumed argument is not looked at again. With
    // nothing left, value is empty, which the caller or parseInt then rejects.
    value = ++i < argc ? std::string_view(argv[i]) : std::string_view();
    return true;
  }
  // A longer name with the same start, such as "--speedy", is no match.
  if (arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

}  // namespace

std::string parseOptions(int argc, const char* const* argv, Options& options) {
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i], value;
    if (arg == "-f" || arg == "--force") {
      options.force = true;
    } else if (takeValue(arg, "--output", argc, argv, i, value) ||
               (arg == "-o" && takeValue(arg, "-o", argc, argv, i, value))) {
      if (value.empty()) return "--output needs a file name";
      options.output = value;
    } else if (takeValue(arg, "--quality", argc, argv, i, value)) {
      if (!parseQuality(value, options)) return "--quality needs MIN-MAX within 0..100";
    } else if (takeValue(arg, "--speed", argc, argv, i, value)) {
      if (!parseInt(value, 1, 11, options.speed)) return "--speed needs a number 1..11";
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short for this branch and counts as the input name.
      return "unknown switch " + std::string(arg);
    } else if (haveInput) {
      return "only one input file is taken";
    } else {
      options.input = arg;
      haveInput = true;
    }
  }
  if (!haveInput || options.output.empty())
    return "usage: pngquant-mod input.png --output=result.png [--quality=MIN-MAX] [-f]";
  return {};
}

}  // namespace pngquantmod
