// The base quantisation tables that -quant-table selects, in natural (row-major) order.
#pragma once

#include <array>
#include <optional>

namespace cjpegmod {

using QuantTable = std::array<unsigned int, 64>;

struct QuantPair {
  QuantTable luma;
  QuantTable chroma;
};

// Table 0 is the library's own (JPEG Annex K), so it has no entry here and gives nullopt as well
// as any number we do not know; isKnownQuantTable tells those apart.
std::optional<QuantPair> customQuantTables(int number);
bool isKnownQuantTable(int number);

}  // namespace cjpegmod
