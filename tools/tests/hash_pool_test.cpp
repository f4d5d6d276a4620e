// Hashing and copying on many threads: slices of every length, and sources that change after
// they were listed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "tools/publish/hash_pool.h"
#include "tools/tests/publish_fixtures.h"

namespace tavlo::publish {
namespace {

TEST(HashFiles, SlicesAndCopiesOnEveryPath) {
  TempDir dir;
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t chunk;
    uint64_t run_bytes;
    uint64_t max_run_bytes;
    unsigned threads;
  };
  const Case cases[] = {
      {"empty file", 0, 1000, RUN_BYTES, MAX_RUN_BYTES, 2},
      {"one short slice", 999, 1000, RUN_BYTES, MAX_RUN_BYTES, 2},
      {"exactly one slice", 1000, 1000, RUN_BYTES, MAX_RUN_BYTES, 2},
      {"runs of one slice", 10 * 1000 + 1, 1000, 1, MAX_RUN_BYTES, 4},
      {"runs of three slices, short last run", 10 * 1000 + 1, 1000, 3000, MAX_RUN_BYTES, 3},
      {"one run, exact multiple", 8 * 1000, 1000, 8000, MAX_RUN_BYTES, 2},
      {"streamed, slices cross reads", 3 * STREAM_READ_SIZE + 5, 333333, RUN_BYTES, 0, 2},
      {"streamed, slice equals read", 2 * STREAM_READ_SIZE, STREAM_READ_SIZE, RUN_BYTES, 0, 1},
      {"chunk size 1", 5, 1, RUN_BYTES, MAX_RUN_BYTES, 2},
      {"runs of whole blocks, short last run", 10 * 1024 + 1, 1024, 2048, MAX_RUN_BYTES, 3},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case hashes three files at once, so jobs of different files interleave.
    std::vector<HashInput> inputs;
    std::vector<std::string> contents;
    for (int k = 0; k < 3; ++k) {
      contents.push_back(pattern(static_cast<size_t>(c.size) + k, seed++));
      std::string name = std::to_string(seed);
      inputs.push_back({put(dir, name, contents.back()), c.size + k, dir.file(name + ".copy"), std::nullopt});
      // Block sums: made by each run where slices are whole blocks, else in file order.
      if (k != 1) inputs.back().block_size = 64;
    }
    std::atomic<uint64_t> hashed{0};
    HashOptions o;
    o.chunk_size = c.chunk;
    o.threads = c.threads;
    o.run_bytes = c.run_bytes;
    o.max_run_bytes = c.max_run_bytes;
    o.hashed_bytes = &hashed;
    auto out = hash_files(inputs, o);
    ASSERT_TRUE(out) << out.error().text();
    uint64_t total = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::string& content = contents[k];
      total += content.size();
      const HashOutput& h = (*out)[k];
      EXPECT_EQ(h.hash, hash_bytes(content));
      ASSERT_EQ(h.chunks.has_value(), content.size() > c.chunk);
      if (h.chunks) {
        ASSERT_EQ(h.chunks->size(), chunk_count(content.size(), c.chunk));
        for (uint32_t i = 0; i < h.chunks->size(); ++i) {
          ByteRange r = slice_range(i, c.chunk, content.size());
          ASSERT_EQ((*h.chunks)[i], hash_bytes(std::string_view(content).substr(r.start, r.length()))) << i;
        }
      }
      EXPECT_EQ(*platform::read_file(inputs[k].copy_to), content);
      ASSERT_EQ(h.blocks.has_value(), k != 1);
      if (h.blocks) {
        BlockSumBuilder one_pass(64);
        one_pass.update(content.data(), content.size());
        EXPECT_EQ(*h.blocks, one_pass.finish());
      }
    }
    EXPECT_EQ(hashed.load(), total);
  }
}

// A build job that still writes a file in place (same size) while it is published: the
// source's times differ from those it was listed with, when it is opened or once it has been
// copied and read, and the publish is refused naming it, whatever the path it takes.
TEST(HashFiles, ASourceWrittenInPlaceAfterItWasListedFails) {
  TempDir dir;
  const uint64_t max_runs[] = {0, MAX_RUN_BYTES};  // streamed, in runs
  const uint64_t sizes[] = {900, 5000};            // one slice, several
  for (uint64_t max_run : max_runs) {
    for (uint64_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (max_run ? " in runs" : " streamed"));
      std::string f = put(dir, "built.pak", pattern(static_cast<size_t>(size), 1));
      auto listed = platform::file_info(f);
      ASSERT_TRUE(listed);
      // The same size written again until the time moves (the file system's step).
      for (int i = 0; i < 2000; ++i) {
        put(dir, "built.pak", pattern(static_cast<size_t>(size), static_cast<uint32_t>(2 + i % 2)));
        if (!platform::file_info(f)->same_stamp(*listed)) break;
      }
      ASSERT_FALSE(platform::file_info(f)->same_stamp(*listed));
      HashOptions o;
      o.chunk_size = 1000;
      o.max_run_bytes = max_run;
      o.run_bytes = 1000;
      for (const std::string& copy : {std::string(), dir.file("built.copy")}) {
        auto out = hash_files({HashInput{f, size, copy, *listed}}, o);
        ASSERT_FALSE(out) << copy;
        EXPECT_NE(out.error().text().find("built.pak changed while it was being published"), std::string::npos)
            << out.error().text();
        // Listed as it stands, it goes through.
        auto now = platform::file_info(f);
        EXPECT_TRUE(hash_files({HashInput{f, size, copy, *now}}, o)) << copy;
      }
    }
  }
}

TEST(HashFiles, AFileOfAnotherLengthThanListedFails) {
  TempDir dir;
  struct Case {
    const char* what;
    uint64_t actual;
    uint64_t listed;
    uint64_t max_run_bytes;
  };
  const Case cases[] = {
      {"grew, streamed", 5000, 4000, 0},
      {"shrank, streamed", 3000, 4000, 0},
      {"grew, in runs", 5000, 4000, MAX_RUN_BYTES},
      {"shrank, in runs", 3000, 4000, MAX_RUN_BYTES},
      {"grew, small file", 900, 800, MAX_RUN_BYTES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = put(dir, "f", pattern(static_cast<size_t>(c.actual), 1));
    HashOptions o;
    o.chunk_size = 1000;
    o.max_run_bytes = c.max_run_bytes;
    o.run_bytes = 1000;
    // Read in place, and copied first and hashed from the copy.
    for (const std::string& copy : {std::string(), dir.file("f.copy")}) {
      auto out = hash_files({{f, c.listed, copy, std::nullopt}, {f, c.actual, "", std::nullopt}}, o);
      ASSERT_FALSE(out) << copy;
      EXPECT_NE(out.error().text().find("changed while it was being published"), std::string::npos)
          << out.error().text();
    }
  }
  // A file that cannot be read stops the work with its error.
  HashOptions o;
  o.chunk_size = 1000;
  auto missing = hash_files({{dir.file("nope"), 10, "", std::nullopt}}, o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace tavlo::publish
