#include "core/delta/block_match.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tavlo {

namespace {

constexpr uint32_t NONE = UINT32_MAX;

// The hash slot of a weak checksum among 2^bits: the product's high bits depend on all of the
// checksum's bits; its low bits only on the low ones, which for blocks of similar bytes crowd
// into few values.
inline size_t weak_slot(uint32_t weak, int bits) { return (weak * 0x9E3779B1u) >> (32 - bits); }

// The full blocks of the new file by weak checksum: an open-addressed table of chain heads
// and a chain link per block. Blocks leave their chain once found, so that a checksum seen
// again and again (a run of equal bytes) stops costing a walk over blocks already placed.
class WeakIndex {
 public:
  WeakIndex(const BlockSums& sums, size_t full_blocks) : next_(full_blocks, NONE) {
    size_t size = 16;
    bits_ = 4;
    while (size < 2 * full_blocks) size *= 2, ++bits_;
    slots_.assign(size, Slot{0, UNUSED});
    mask_ = size - 1;
    // Chains run in block order so that the earliest block is tried first.
    for (size_t i = full_blocks; i-- > 0;) {
      Slot& slot = slots_[find(sums.weak[i])];
      slot.key = sums.weak[i];
      next_[i] = slot.head == UNUSED ? NONE : slot.head;
      slot.head = static_cast<uint32_t>(i);
    }
  }
  // The link that holds the first block of weak's chain (NONE: none left); null when no
  // block has that checksum.
  uint32_t* head(uint32_t weak) {
    Slot& slot = slots_[find(weak)];
    return slot.head == UNUSED ? nullptr : &slot.head;
  }
  // The link that holds the block after block in its chain.
  uint32_t& next(uint32_t block) { return next_[block]; }

 private:
  static constexpr uint32_t UNUSED = NONE - 1;  // a slot no checksum took (NONE: a chain run dry)
  struct Slot {
    uint32_t key;
    uint32_t head;
  };
  size_t find(uint32_t weak) const {
    size_t slot = weak_slot(weak, bits_);
    while (slots_[slot].head != UNUSED && slots_[slot].key != weak) slot = (slot + 1) & mask_;
    return slot;
  }
  std::vector<Slot> slots_;  // key and chain head side by side: one cache line per probe
  std::vector<uint32_t> next_;
  size_t mask_ = 0;
  int bits_ = 0;
};

// One bit per hash slot of the weak checksums of the new file's full blocks, at least 32
// slots per block: most offsets of a local file match no block, and a bit that fits in the
// cache says so for nearly all of them without a probe of the index.
class WeakFilter {
 public:
  WeakFilter(const BlockSums& sums, size_t full_blocks) {
    bits_ = 16;
    while (bits_ < 27 && (size_t{1} << bits_) < 32 * full_blocks) ++bits_;
    words_.assign((size_t{1} << bits_) / 64, 0);
    for (size_t i = 0; i < full_blocks; ++i) {
      const size_t h = weak_slot(sums.weak[i], bits_);
      words_[h / 64] |= uint64_t{1} << (h % 64);
    }
  }
  bool maybe(uint32_t weak) const { return test(words_.data(), bits_, weak); }
  // What the scan's inner loop keeps in registers.
  const uint64_t* words() const { return words_.data(); }
  int bits() const { return bits_; }
  static bool test(const uint64_t* words, int bits, uint32_t weak) {
    const size_t h = weak_slot(weak, bits);
    return (words[h / 64] >> (h % 64)) & 1;
  }

 private:
  std::vector<uint64_t> words_;
  int bits_ = 0;
};

// The local file through a window that slides forward, keeping one block of history behind
// the window so that the local end can still be looked at once the scan reaches it.
class Window {
 public:
  Window(ByteReader& in, size_t block, const std::function<bool(uint64_t)>& check)
      : in_(in), block_(block), check_(check), buf_(scratch()) {
    buf_.resize(std::max<size_t>(4 * block, KEPT));
  }
  // A buffer grown for large blocks is not kept for the thread's life.
  ~Window() {
    if (buf_.capacity() > KEPT) std::vector<uint8_t>().swap(buf_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Makes at least want bytes available from the window start unless the input ends first.
  IoStatus fill(size_t want) {
    while (!eof_ && have_ - pos_ < want) {
      if (have_ == buf_.size()) {
        size_t keep_from = pos_ > block_ ? pos_ - block_ : 0;
        std::memmove(buf_.data(), buf_.data() + keep_from, have_ - keep_from);
        have_ -= keep_from;
        pos_ -= keep_from;
        base_ += keep_from;
        if (have_ == buf_.size()) buf_.resize(2 * buf_.size());
      }
      auto n = in_.read(buf_.data() + have_, buf_.size() - have_);
      if (!n) return err(n.error());
      if (*n == 0) {
        eof_ = true;
        break;
      }
      if (check_ && !check_(*n)) return err(IoError::other("match cancelled"));
      have_ += *n;
    }
    return {};
  }
  size_t available() const { return have_ - pos_; }
  const uint8_t* at() const { return buf_.data() + pos_; }
  uint64_t offset() const { return base_ + pos_; }
  void advance(size_t n) { pos_ += n; }
  // The last len bytes of the input, once it has ended, when they are still held.
  std::optional<std::pair<const uint8_t*, uint64_t>> tail(size_t len) const {
    if (!eof_ || have_ < len) return std::nullopt;
    return std::make_pair(buf_.data() + have_ - len, base_ + have_ - len);
  }

 private:
  // One buffer per thread, kept from scan to scan: a new one for every file costs a page
  // fault per page, which is dear on virtual machines, for every changed file of an update.
  static constexpr size_t KEPT = 1 << 20;
  static std::vector<uint8_t>& scratch() {
    thread_local std::vector<uint8_t> buf;
    return buf;
  }
  ByteReader& in_;
  size_t block_;
  const std::function<bool(uint64_t)>& check_;
  std::vector<uint8_t>& buf_;
  size_t pos_ = 0;
  size_t have_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
};

DeltaPlan plan_from(const BlockSums& sums, const std::vector<uint64_t>& found) {
  DeltaPlan plan;
  for (size_t i = 0; i < sums.block_count(); ++i) {
    DeltaPiece p{uint64_t{i} * sums.block_size, sums.block_length(i), found[i] != UINT64_MAX, 0};
    if (p.local) p.local_offset = found[i];
    if (!plan.pieces.empty()) {
      DeltaPiece& last = plan.pieces.back();
      if (last.local == p.local && (!p.local || last.local_offset + last.length == p.local_offset)) {
        last.length += p.length;
        continue;
      }
    }
    plan.pieces.push_back(p);
  }
  return plan;
}

}  // namespace

uint64_t DeltaPlan::local_bytes() const {
  uint64_t n = 0;
  for (const auto& p : pieces) n += p.local ? p.length : 0;
  return n;
}

uint64_t DeltaPlan::missing_bytes() const {
  uint64_t n = 0;
  for (const auto& p : pieces) n += p.local ? 0 : p.length;
  return n;
}

size_t DeltaPlan::missing_ranges() const {
  return static_cast<size_t>(std::count_if(pieces.begin(), pieces.end(), [](const DeltaPiece& p) { return !p.local; }));
}

IoResult<DeltaPlan> match_blocks(const BlockSums& sums, ByteReader& local, const std::function<bool(uint64_t)>& check) {
  const size_t count = sums.block_count();
  const size_t bs = sums.block_size;
  const size_t tail_len = static_cast<size_t>(sums.file_size % bs);
  const size_t full = tail_len ? count - 1 : count;  // blocks of block_size bytes
  std::vector<uint64_t> found(count, UINT64_MAX);
  size_t unfound = count;
  WeakIndex index(sums, full);
  const WeakFilter filter(sums, full);
  std::vector<uint8_t> strong(sums.strong_len);

  // The short last block, tried at one local offset.
  auto try_tail = [&](const uint8_t* data, uint64_t offset) {
    if (!tail_len || found[count - 1] != UINT64_MAX) return;
    if (RollingSum(data, tail_len).value() != sums.weak[count - 1]) return;
    strong_sum(data, tail_len, strong.data(), strong.size());
    if (std::memcmp(strong.data(), sums.strong_of(count - 1), strong.size()) != 0) return;
    found[count - 1] = offset;
    --unfound;
  };

  Window w(local, bs, check);
  if (auto s = w.fill(bs + 1); !s) return err(s.error());
  if (w.available() >= tail_len) try_tail(w.at(), 0);
  RollingSum sum;
  bool fresh = true;  // whether sum must be computed anew for the window
  while (unfound > 0) {
    if (auto s = w.fill(bs + 1); !s) return err(s.error());
    if (w.available() < bs) break;
    if (fresh) {
      sum.reset(w.at(), bs);
      fresh = false;
    }
    // Rolls over the bytes held, without a refill, to the first offset that may match a block.
    const size_t steps = w.available() - bs;
    w.advance(sum.roll_until(w.at(), steps, [words = filter.words(), bits = filter.bits()](uint32_t weak) {
      return WeakFilter::test(words, bits, weak);
    }));
    if (!filter.maybe(sum.value())) {
      if (steps == 0) break;  // the window is at the end of the input
      continue;
    }
    bool matched = false;
    bool hashed = false;
    for (uint32_t* link = index.head(sum.value()); link && *link != NONE;) {
      const uint32_t b = *link;
      if (found[b] == UINT64_MAX) {
        if (!hashed) {
          strong_sum(w.at(), bs, strong.data(), strong.size());
          hashed = true;
        }
        if (std::memcmp(strong.data(), sums.strong_of(b), strong.size()) != 0) {
          link = &index.next(b);
          continue;
        }
        found[b] = w.offset();
        --unfound;
        matched = true;
      }
      *link = index.next(b);  // found: it leaves the chain
    }
    if (matched) {
      w.advance(bs);
      fresh = true;
      if (auto s = w.fill(bs + 1); !s) return err(s.error());
      if (w.available() >= tail_len) try_tail(w.at(), w.offset());
      continue;
    }
    if (auto s = w.fill(bs + 1); !s) return err(s.error());
    if (w.available() == bs) break;  // the window is at the end of the input
    sum.roll(w.at()[0], w.at()[bs]);
    w.advance(1);
  }
  if (unfound > 0 && tail_len) {
    // Reads the input to its end (the loop may stop with the window short of it).
    while (true) {
      w.advance(w.available());
      if (auto s = w.fill(bs + 1); !s) return err(s.error());
      if (w.available() == 0) break;
    }
    if (auto t = w.tail(tail_len)) try_tail(t->first, t->second);
  }
  return plan_from(sums, found);
}

void limit_missing_ranges(DeltaPlan& plan, size_t max_ranges) {
  max_ranges = std::max<size_t>(max_ranges, 1);
  const size_t ranges = plan.missing_ranges();
  if (ranges <= max_ranges) return;
  // The local stretches between two fetched ranges, by length; the shortest are fetched.
  std::vector<std::pair<uint64_t, size_t>> gaps;  // (bytes, index of the first piece of the stretch)
  size_t last_missing = SIZE_MAX;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    if (plan.pieces[i].local) continue;
    if (last_missing != SIZE_MAX && last_missing + 1 < i) {
      uint64_t bytes = plan.pieces[i].offset - (plan.pieces[last_missing].offset + plan.pieces[last_missing].length);
      gaps.emplace_back(bytes, last_missing + 1);
    }
    last_missing = i;
  }
  std::sort(gaps.begin(), gaps.end());
  std::vector<bool> fetch(plan.pieces.size(), false);
  for (size_t g = 0; g < ranges - max_ranges; ++g) {
    for (size_t i = gaps[g].second; i < plan.pieces.size() && plan.pieces[i].local; ++i) fetch[i] = true;
  }
  std::vector<DeltaPiece> out;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    DeltaPiece p = plan.pieces[i];
    if (fetch[i]) {
      p.local = false;
      p.local_offset = 0;
    }
    if (!out.empty() && !out.back().local && !p.local) {
      out.back().length += p.length;
      continue;
    }
    out.push_back(p);
  }
  plan.pieces = std::move(out);
}

}  // namespace tavlo
