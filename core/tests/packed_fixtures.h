// Shared fixtures of the packed-form tests: bytes that compress like game data, and their
// packed form made frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/delta/packed_frames.h"
#include "core/hash/hash.h"

namespace tavlo::testing {

// Bytes that compress about threefold, like text or tables in game data.
inline std::string compressible(size_t n, uint32_t seed) {
  static const char* words[] = {"unit ", "tank ", "cannon ", "armour ", "speed=12 ", "hp=450\n", "weapon ", "body "};
  std::string out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    out += words[(x >> 24) % 8];
    if ((x >> 8) % 5 == 0) out += std::to_string(x % 1000);
  }
  out.resize(n);
  return out;
}

struct Packed {
  PackedTable table;
  std::string head;
  std::string object;  // head and frames
};

inline Packed pack(const std::string& raw, uint32_t frame_size, int level = 3) {
  Packed p;
  p.table.frame_size = frame_size;
  p.table.file_size = raw.size();
  p.table.file_hash = hash_bytes(raw);
  FrameCompressor zstd(level);
  std::string frames;
  for (size_t at = 0; at < raw.size(); at += frame_size) {
    auto n = zstd.compress(raw.data() + at, std::min<size_t>(frame_size, raw.size() - at), frames);
    EXPECT_TRUE(n.ok());
    p.table.packed.push_back(static_cast<uint32_t>(*n));
  }
  p.head = serialize_packed_head(p.table);
  p.object = p.head + frames;
  return p;
}

}  // namespace tavlo::testing
