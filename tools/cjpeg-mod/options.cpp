#include "options.hpp"

#include <charconv>
#include <string_view>

namespace cjpegmod {
namespace {

// cjpeg accepts any abbreviation of a switch down to a minimum length, with one or two dashes.
bool keymatch(std::string_view arg, std::string_view keyword, size_t minLength) {
  if (arg.size() < minLength || arg.size() > keyword.size()) return false;
  return keyword.substr(0, arg.size()) == arg;
}

bool parseInt(std::string_view text, int low, int high, int& value) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  value = v;
  return true;
}

// "2x2,1x1,1x1": one factor pair per component, each 1..4.
bool parseSampling(std::string_view text, std::vector<Sampling>& out) {
  out.clear();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    size_t x = one.find_first_of("xX");
    Sampling s;
    if (x == std::string_view::npos || !parseInt(one.substr(0, x), 1, 4, s.h) ||
        !parseInt(one.substr(x + 1), 1, 4, s.v))
      return false;
    out.push_back(s);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return false;
  }
  return !out.empty();
}

}  // namespace

std::string parseOptions(int argc, const char* const* argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    auto value = [&]() -> const char* { return ++i < argc ? argv[i] : nullptr; };
    if (keymatch(arg, "optimize", 3)) {
      options.optimize = true;
    } else if (keymatch(arg, "quality", 1)) {
      const char* v = value();
      if (!v || !parseInt(v, 0, 100, options.quality)) return "-quality needs a number 0..100";
    } else if (keymatch(arg, "sample", 2)) {
      const char* v = value();
      if (!v || !parseSampling(v, options.sampling)) return "-sample needs HxV[,HxV...] with 1..4";
    } else if (keymatch(arg, "quant-table", 7)) {
      const char* v = value();
      if (!v || !parseInt(v, 0, 99, options.quantTable)) return "-quant-table needs a number";
    } else {
      return "unknown switch " + std::string(argv[i]);
    }
  }
  if (i != argc - 1) return "usage: cjpeg-mod [switches] input.jpg";
  options.input = argv[i];
  return {};
}

}  // namespace cjpegmod
