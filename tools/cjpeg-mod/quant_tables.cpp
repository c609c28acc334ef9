#include "quant_tables.hpp"

namespace cjpegmod {
namespace {

constexpr QuantTable kFlat = [] {
  QuantTable t{};
  for (auto& q : t) q = 16;
  return t;
}();

// N. Robidoux's table, tuned for photographs; the same for luma and chroma.
constexpr QuantTable kRobidoux{
    16, 16, 16,  18,  25,  37,  56,  85,   //
    16, 17, 20,  27,  34,  40,  53,  75,   //
    16, 20, 24,  31,  43,  62,  91,  135,  //
    18, 27, 31,  40,  53,  74,  106, 156,  //
    25, 34, 43,  53,  69,  94,  131, 189,  //
    37, 40, 62,  74,  94,  124, 169, 238,  //
    56, 53, 91,  106, 131, 169, 226, 311,  //
    85, 75, 135, 156, 189, 238, 311, 418,  //
};

}  // namespace

std::optional<QuantPair> customQuantTables(int number) {
  switch (number) {
    case 1: return QuantPair{kFlat, kFlat};
    case 3: return QuantPair{kRobidoux, kRobidoux};
    default: return std::nullopt;
  }
}

bool isKnownQuantTable(int number) { return number == 0 || customQuantTables(number).has_value(); }

}  // namespace cjpegmod
