// Request bodies: any bytes either bind or give an error, and a bound record written back as
// JSON binds to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/web/binding.hpp"
#include "app/web/http/json.hpp"
#include "check.hpp"

namespace {

namespace json = boost::json;
using namespace kivo::web;

json::array strings(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

json::value written(const PathList& r) { return json::object{{"paths", strings(r.Paths)}}; }
json::value written(const IDList& r) { return json::object{{"ids", strings(r.IDs)}}; }
json::value written(const IDsAndOption& r) {
  return json::object{
      {"ids", strings(r.IDs)},
      {"option", json::object{{"outputDir", r.Option.OutputDir}, {"format", r.Option.Format}}}};
}

bool same(const PathList& a, const PathList& b) { return a.Paths == b.Paths; }
bool same(const IDList& a, const IDList& b) { return a.IDs == b.IDs; }
bool same(const IDsAndOption& a, const IDsAndOption& b) {
  return a.IDs == b.IDs && a.Option.OutputDir == b.Option.OutputDir && a.Option.Format == b.Option.Format;
}

template <typename Record>
void bindAndRebind(std::string_view body) {
  Record first;
  kivo::Error err = bindJson(body, first);
  if (err) {
    FUZZ_CHECK(!err.message().empty());
    return;
  }
  // Bound strings came out of the JSON parser, so they are valid UTF-8 and the writer keeps
  // them byte for byte.
  Record again;
  FUZZ_CHECK(!bindJson(toJson(written(first)), again));
  FUZZ_CHECK(same(first, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bindAndRebind<PathList>(body);
  bindAndRebind<IDList>(body);
  bindAndRebind<IDsAndOption>(body);
  return 0;
}
