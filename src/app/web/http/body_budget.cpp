/*
 * Counts request body bytes against one shared total: take moves bytes from left_ into a Share,
 * and releasing or destroying that Share puts them back. A Share points at its budget, so the
 * budget must outlive it.
 */
#include "app/web/http/body_budget.hpp"

#include <utility>

namespace kivo::web {

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BodyBudget::Share::release() {
  if (!budget_) return;
  std::lock_guard lock(budget_->mu_);
  budget_->left_ += bytes_;
  budget_ = nullptr;
  bytes_ = 0;
}

bool BodyBudget::take(std::uint64_t bytes, Share& share) {
  // What share held goes back first, even if the new amount is then refused.
  share.release();
  if (bytes == 0) return true;
  {
    std::lock_guard lock(mu_);
    // Compared before subtracting, since left_ is unsigned and would wrap.
    if (bytes > left_) return false;
    left_ -= bytes;
  }
  share = Share(this, bytes);
  return true;
}

}  // namespace kivo::web
