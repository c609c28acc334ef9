#include "app/util/img/metadata.hpp"

#include <vector>

#include "app/util/img/execute.hpp"
#include "app/util/img/format.hpp"

namespace kivo::img {

std::optional<MetadataChoice> metadataChoiceNamed(std::string_view name) {
  if (name.empty() || name == "keep") return MetadataChoice::Keep;
  if (name == "private") return MetadataChoice::Private;
  if (name == "none") return MetadataChoice::None;
  return std::nullopt;
}

Result<std::string> RemoveMetadata(const std::string& path, MetadataChoice choice) {
  if (choice == MetadataChoice::Keep) return {};
  const bool all = choice == MetadataChoice::None;
  if (DetectFileFormat(path) == kGif) {
    // A GIF's private data is in application extensions (XMP) and comments; the loop count is no
    // extension to gifsicle and stays. gifsicle reads the whole file before it writes.
    std::vector<std::string> args{"--no-app-extensions"};
    if (all) args = {"--no-extensions", "--no-comments", "--no-names"};
    args.insert(args.end(), {"-o", path, path});
    return Execute("gifsicle", args);
  }
  return Execute("strip-meta", {all ? "none" : "private", path});
}

}  // namespace kivo::img
