// What a file holds, told by its bytes rather than its dates.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::util {

// SHA-256 of bytes fed in pieces, for a caller that reads them anyway (a copy, say).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest in lower-case hex; the object is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of the file's content in lower-case hex.
Result<std::string> sha256OfFile(const std::string& path);

// Whether the two files hold the same bytes; an error when either cannot be read.
Result<bool> sameBytes(const std::string& a, const std::string& b);

}  // namespace kivo::util
