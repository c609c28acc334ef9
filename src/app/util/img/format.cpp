/*
 * Matches leading bytes against fixed signatures; the path variant only fetches the head and
 * leaves the verdict to the byte variant.
 */
#include "app/util/img/format.hpp"

#include "app/util/error.hpp"
#include "app/util/log.hpp"
#include "app/util/user_file.hpp"

namespace kivo::img {

std::string DetectBytesFormat(std::string_view chunk) {
  if (chunk.size() < 4) return "";
  chunk = chunk.substr(0, 4);
  if (chunk == std::string_view("\x89PNG", 4)) return std::string(kPng);
  // Two bytes decide, yet a file of just FF D8 already failed the size check.
  if (chunk.substr(0, 2) == "\xFF\xD8") return std::string(kJpg);
  if (chunk == "GIF8") return std::string(kGif);
  if (chunk.substr(0, 2) == "BM") return std::string(kBmp);
  return "";
}

std::string DetectFileFormat(const std::string& path) {
  Result<util::OpenedFile> file = util::openUserFile(path);
  if (file.err) {
    log::warn("!!!DetectFileFormat {}", file.err);
    return "";
  }
  // An empty file's head is too short, giving "" unlogged.
  return DetectBytesFormat(util::readHead(file.out.fd.get(), 4));
}

}  // namespace kivo::img
