// The content bases of a run (mirrors) as its workers have found them. One lock, held alone
// and only for one short step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavlo {

// What the workers of a run learn about its content bases, shared by all of them. A base
// that fails SET_ASIDE_AFTER times in a row in a way that counts (wrong bytes or a wrongly
// framed answer; a success in between starts the count again) is set aside for the run,
// unless no other base would be left in use; a base that ignored a
// Range request serves no more slices. Only runs with more than one base use it.
class BaseHealth {
 public:
  static constexpr uint32_t SET_ASIDE_AFTER = 3;

  explicit BaseHealth(size_t count);

  // A failure base b is to blame for; true when it has just set b aside.
  bool failed(size_t b);
  void succeeded(size_t b);
  // Base b ignored a Range request; false when no base that may serve ranges is left.
  bool ignored_ranges(size_t b);
  // Neither set aside nor ignoring ranges.
  bool in_use(size_t b) const;
  // The base to go on with after from, the others in list order before from itself: the
  // first in use that avoid does not name (avoid: empty, or one flag per base), else the
  // first that may serve ranges and avoid does not name, else the first in use, else the
  // first that may serve ranges, else from.
  size_t next_after(size_t from, const std::vector<bool>& avoid) const;

 private:
  mutable std::mutex lock_;
  std::vector<uint32_t> failures_in_row_;
  std::vector<bool> set_aside_;
  std::vector<bool> no_ranges_;
};

}  // namespace tavlo
