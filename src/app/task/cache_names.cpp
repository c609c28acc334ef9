/*
 * Turns an image's path into a file name for the cache: base64 of the path while that fits, a hash
 * of it when it does not.
 */
#include "app/task/cache_names.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/util/util.hpp"

namespace kivo::task {

std::string base64Url(std::string_view bytes) {
  // Five bytes need 4 * (7 / 3) + 1 = 9 characters, the division rounding down to 2; the resize
  // below drops the NUL and leaves 8.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  util::PanicIf(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1,
                "sha256 failed");
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string cacheName(std::string_view path) {
  std::string name = base64Url(path);
  // A path of 189 bytes gives 252 characters and is kept; one of 190 gives 256 and becomes a
  // 65-character hashed name.
  if (name.size() <= kMaxNameBytes) return name;
  name = "~";
  name += sha256Hex(path);
  return name;
}

}  // namespace kivo::task
