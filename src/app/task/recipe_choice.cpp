/*
 * Turns a sniffed format and an option into a callable that compresses source into output. Tables
 * pair names with functions; the format is settled first, then the metadata choice, which may add
 * a second step. A bad option is thus refused before any recipe runs.
 */
#include "app/task/recipe_choice.hpp"

#include <array>
#include <optional>

#include "app/task/errors.hpp"
#include "app/task/image_paths.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/lossless.hpp"
#include "app/util/img/metadata.hpp"

namespace kivo::task {

const Error ErrLossyWebpNotLossless =
    Error::New("lossless mode cannot make a lossy WebP: choose webp_lossless or keep the format");
const Error ErrUnknownMetadata = Error::New("metadata must be keep, private or none");

namespace {

using Recipe = Result<std::string> (*)(const std::string& source, const std::string& output);

Result<std::string> webpLossy(const std::string& source, const std::string& output) {
  return img::CompressWebp(source, output, false);
}
Result<std::string> webpLossless(const std::string& source, const std::string& output) {
  return img::CompressWebp(source, output, true);
}

struct RecipeFor {
  std::string_view name;
  Recipe recipe;
};

constexpr std::array<RecipeFor, 2> kConversions{{{kWebpLossy, webpLossy}, {kWebpLossless, webpLossless}}};
constexpr std::array<RecipeFor, 3> kOwnFormat{
    {{img::kGif, img::Gifsicle}, {img::kJpg, img::Cjpeg}, {img::kPng, img::CompressPng}}};
constexpr std::array<RecipeFor, 3> kOwnFormatLossless{
    {{img::kGif, img::GifLossless}, {img::kJpg, img::JpegLossless}, {img::kPng, img::PngLossless}}};

// Gives nullptr for a name the table lacks, which the callers turn into an error.
Recipe find(std::string_view name, const auto& table) {
  for (const RecipeFor& entry : table)
    if (entry.name == name) return entry.recipe;
  return nullptr;
}

Result<Recipe> compressing(std::string_view sniffed, const Option& option) {
  Recipe own = find(sniffed, option.Lossless ? kOwnFormatLossless : kOwnFormat);
  // Comes before the conversion, so an image whose format is not in the table is refused even when
  // a WebP is asked for.
  if (!own) return {nullptr, errorFormatNotSupported};
  if (option.Format.empty()) return {own, {}};
  // Must precede the lookup, which would find webp_lossy and return its recipe.
  if (option.Lossless && option.Format == kWebpLossy) return {nullptr, ErrLossyWebpNotLossless};
  Recipe conversion = find(option.Format, kConversions);
  return {conversion, conversion ? Error{} : errorFormatNotSupported};
}

}  // namespace

Result<CompressRecipe> chooseRecipe(std::string_view sniffed, const Option& option) {
  Result<Recipe> recipe = compressing(sniffed, option);
  if (recipe.err) return {nullptr, recipe.err};
  const std::optional<img::MetadataChoice> metadata = img::metadataChoiceNamed(option.Metadata);
  if (!metadata) return {nullptr, ErrUnknownMetadata};
  if (*metadata == img::MetadataChoice::Keep) return {recipe.out, {}};
  // Captures the function pointer and the choice by value, so the recipe does not depend on the
  // option staying alive.
  return {[run = recipe.out, choice = *metadata](const std::string& source, const std::string& output) {
            Result<std::string> made = run(source, output);
            // A failed run is returned as it is, and metadata removal never sees its output.
            if (made.err) return made;
            return img::RemoveMetadata(output, choice);
          },
          {}};
}

}  // namespace kivo::task
