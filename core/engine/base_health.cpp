/*
 * Keeps a failure count and two lasting flags per base, and picks the next base from them.
 * Failures and ignored ranges set the flags, which nothing here clears; a success resets only the
 * count. next_after reads both flags, so each report steers later choices.
 */
#include "core/engine/base_health.h"

#include <algorithm>
#include <functional>

namespace tavlo {

BaseHealth::BaseHealth(size_t count) : failures_in_row_(count, 0), set_aside_(count, false), no_ranges_(count, false) {}

bool BaseHealth::failed(size_t b) {
  std::lock_guard<std::mutex> guard(lock_);
  // The count grows only while b is not yet set aside, so true is returned at most once per base.
  if (b >= set_aside_.size() || set_aside_[b] || ++failures_in_row_[b] < SET_ASIDE_AFTER) return false;
  for (size_t o = 0; o < set_aside_.size(); ++o) {
    if (o != b && !set_aside_[o] && !no_ranges_[o]) {
      set_aside_[b] = true;
      return true;
    }
  }
  return false;
}

void BaseHealth::succeeded(size_t b) {
  std::lock_guard<std::mutex> guard(lock_);
  if (b < failures_in_row_.size()) failures_in_row_[b] = 0;
}

bool BaseHealth::ignored_ranges(size_t b) {
  std::lock_guard<std::mutex> guard(lock_);
  if (b < no_ranges_.size()) no_ranges_[b] = true;
  return std::find(no_ranges_.begin(), no_ranges_.end(), false) != no_ranges_.end();
}

bool BaseHealth::in_use(size_t b) const {
  std::lock_guard<std::mutex> guard(lock_);
  return b < set_aside_.size() && !set_aside_[b] && !no_ranges_[b];
}

size_t BaseHealth::next_after(size_t from, const std::vector<bool>& avoid) const {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t n = set_aside_.size();
  auto avoided = [&](size_t b) { return b < avoid.size() && avoid[b]; };
  // Repeats the test of in_use, which would lock the non-recursive mutex again.
  auto in_use_locked = [&](size_t b) { return !set_aside_[b] && !no_ranges_[b]; };
  const std::function<bool(size_t)> tiers[] = {
      [&](size_t b) { return in_use_locked(b) && !avoided(b); },
      [&](size_t b) { return !no_ranges_[b] && !avoided(b); },
      [&](size_t b) { return in_use_locked(b); },
      [&](size_t b) { return !no_ranges_[b]; },
  };
  for (const auto& fits : tiers) {
    // From 2 of 3 bases the order is 0, 1, 2; with no bases the loop never reaches the modulo.
    for (size_t k = 1; k <= n; ++k) {
      const size_t b = (from + k) % n;
      if (fits(b)) return b;
    }
  }
  return from;
}

}  // namespace tavlo
