// The memory that request bodies may take at once. A body is held whole while its request is
// read and answered, so many large ones together could take more memory than the machine has;
// a body that does not fit in what is left is refused (503) before any of it is read, and the
// server goes on serving the others.
#pragma once

#include <cstdint>
#include <mutex>

namespace kivo::web {

// Bodies of the JSON routes: the largest real /include of 100,000 paths (the 100,000 longest
// paths of a Debian system, 131 bytes on average) is 13 MB; this leaves room for longer ones.
inline constexpr std::uint64_t kJsonBodyLimit = 32ull << 20;
// Bodies of the other routes, which read none.
inline constexpr std::uint64_t kOtherBodyLimit = 64ull << 10;
// All bodies being read or handled at once.
inline constexpr std::uint64_t kBodyBudget = 128ull << 20;

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : left_(total) {}

  // Bytes taken from the budget, given back when the holder goes away.
  class Share {
   public:
    Share() = default;
    Share(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }
    void release();

   private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A share of bytes, or nothing when that much is not left.
  bool take(std::uint64_t bytes, Share& share);

 private:
  std::mutex mu_;       // guards left_
  std::uint64_t left_;  // bytes not held by any body
};

}  // namespace kivo::web
