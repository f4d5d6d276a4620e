// Lays out a new file from an old local copy: one pass over the local file with the rolling
// checksum finds the new file's blocks at any offset, the strong checksum confirms each, and
// the result says, in new-file order, which ranges come from which local offsets and which
// must be fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/delta/block_sums.h"
#include "core/platform/platform.h"
#include "core/util/reader.h"

namespace tavlo {

// A range of the new file: copied from the local file at local_offset, or fetched.
struct DeltaPiece {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool local = false;
  uint64_t local_offset = 0;  // only when local
  bool operator==(const DeltaPiece& o) const {
    return offset == o.offset && length == o.length && local == o.local && (!local || local_offset == o.local_offset);
  }
};

// Pieces cover the new file from 0 to its size in order, without gaps; neighbours that
// could be one (two fetched ranges, or two local ranges contiguous on both sides) are one.
struct DeltaPlan {
  std::vector<DeltaPiece> pieces;
  uint64_t local_bytes() const;
  uint64_t missing_bytes() const;
  size_t missing_ranges() const;
};

// Scans local to its end and plans the file that sums describe. A block whose strong sum
// matches is taken from the first local offset where it was seen; blocks that repeat in the
// new file all take it. The short last block of the new file is looked for where matching
// is likely without a second rolling window: at the local start, at the local end and right
// after a matched block. check(bytes just read) may stop the scan by returning false, which
// fails with "match cancelled".
IoResult<DeltaPlan> match_blocks(const BlockSums& sums, ByteReader& local,
                                 const std::function<bool(uint64_t)>& check = nullptr);

// Joins fetched ranges, closest first, until at most max_ranges remain; the local bytes
// between joined ranges are fetched instead. max_ranges 0 is taken as 1.
void limit_missing_ranges(DeltaPlan& plan, size_t max_ranges);

}  // namespace tavlo
