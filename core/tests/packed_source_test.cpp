// Fetching ranges through the packed form of a file, with every way it can be wrong falling back
// to the raw object.
#include "core/download/packed_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/download/download.h"
#include "core/hash/hash.h"
#include "core/tests/packed_fixtures.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using testing::compressible;
using testing::FakeServer;
using testing::Fault;
using testing::pack;
using testing::Packed;
using testing::TempDir;

// download_file through a PackedSource over a scripted server holding the raw object and
// its packed form.
class PackedSourceTest : public ::testing::Test {
 public:
  static constexpr uint64_t SLICE = 65536;
  static constexpr uint32_t FRAME = 16384;

  void SetUp() override {
    raw = compressible(200'000, 7);
    packed = pack(raw, FRAME);
    entry.path = "data/units.txt";
    entry.size = raw.size();
    entry.hash = hash_bytes(raw);
    std::vector<Hash> chunks;
    for (uint32_t i = 0; i < chunk_count(raw.size(), SLICE); ++i) {
      ByteRange r = slice_range(i, SLICE, raw.size());
      chunks.push_back(hash_bytes(std::string_view(raw).substr(r.start, r.length())));
    }
    entry.chunks.emplace(std::move(chunks));
    entry.packed = PackedRef{hash_bytes(packed.head), packed.head.size()};
    server = std::make_unique<FakeServer>();
    server->put(entry.path, raw);
    server->put(object(), packed.object);
  }

  std::string object() const { return packed_object(entry.packed->hash); }

  DownloadResult fetch(PackedSource& source, std::vector<uint32_t> slices = {0, 1, 2, 3}) {
    TransferStats stats;
    return download_file(
        source.over(*server), paths_in(dir.path(), entry), entry, SLICE, slices, [](uint64_t) {}, [](uint32_t) {},
        stats);
  }
  std::string installed() const {
    auto got = platform::read_file(dir.file(entry.path));
    return got ? *got : std::string();
  }

  std::string raw;
  Packed packed;
  FileEntry entry;
  std::unique_ptr<FakeServer> server;
  TempDir dir;
};

TEST_F(PackedSourceTest, SlicesComeFromTheirFramesAndCheckOut) {
  PackedSource source(entry);
  DownloadResult r = fetch(source);
  ASSERT_TRUE(r.is_complete()) << r.text();
  EXPECT_TRUE(installed() == raw);
  EXPECT_TRUE(source.used());
  EXPECT_EQ(server->request_count(entry.path), 0u);
  // The head once, then one request per slice for the frames that cover it.
  EXPECT_EQ(server->request_count(object()), 5u);
  EXPECT_EQ(source.unpacked_bytes(), raw.size());
  EXPECT_EQ(source.packed_bytes(), packed.object.size());
  EXPECT_LT(packed.object.size(), raw.size() / 2);
}

TEST_F(PackedSourceTest, APartialRangeFetchesOnlyItsFramesAndKeepsTheLastForTheNext) {
  PackedSource source(entry);
  source.over(*server);
  auto read_range = [&](uint64_t start, uint64_t end) {
    auto answer = source.get_range(entry.path, start, end);
    EXPECT_TRUE(answer.ok());
    std::string got;
    char buf[7000];
    for (;;) {
      auto n = answer->body->read(buf, sizeof buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  EXPECT_TRUE(read_range(20'000, 40'000) == raw.substr(20'000, 20'000));  // frames 1 and 2
  EXPECT_TRUE(read_range(40'000, 49'000) == raw.substr(40'000, 9'000));   // frame 2 again: none fetched
  EXPECT_TRUE(read_range(50'000, 70'000) == raw.substr(50'000, 20'000));  // frames 3 and 4: one request
  auto ranges = server->ranges();
  ASSERT_EQ(ranges.size(), 3u);  // head, frames 1-2, frames 3-4
  const uint64_t head = packed.head.size();
  uint64_t f1 = head + packed.table.packed[0];
  EXPECT_EQ(ranges[1], (ByteRange{f1, f1 + packed.table.packed[1] + packed.table.packed[2]}));
}

// Every way the packed form can be missing or wrong: the transfer still ends with the raw
// bytes, either because the head is set aside before any frame is used (raw at once), or
// because the failed try that used frames sets it aside and the next try fetches raw.
TEST_F(PackedSourceTest, AMissingOrWrongPackedFormEndsWithTheRawObject) {
  const std::string good_object = packed.object;
  struct Case {
    const char* what;
    std::function<void(PackedSourceTest&)> spoil;
    bool first_try_fails;  // frames were used and gave wrong bytes or broke off
  } cases[] = {
      {"no packed member", [](PackedSourceTest& t) { t.entry.packed.reset(); }, false},
      {"object missing", [](PackedSourceTest& t) { t.entry.packed->hash = hash_bytes("nothing"); }, false},
      {"object empty", [](PackedSourceTest& t) { t.server->put(t.object(), ""); }, false},
      {"head cut short",
       [](PackedSourceTest& t) { t.server->put(t.object(), t.packed.object.substr(0, t.packed.head.size() - 4)); },
       false},
      {"head differs from its hash",
       [&](PackedSourceTest& t) {
         std::string o = good_object;
         o[PACKED_HEADER_SIZE + 1] ^= 1;
         t.server->put(t.object(), o);
       },
       false},
      {"head named in the manifest is far too long to fetch",
       [](PackedSourceTest& t) { t.entry.packed->size = uint64_t{1} << 40; }, false},
      {"head of another file",
       [](PackedSourceTest& t) {
         PackedTable other = t.packed.table;
         other.file_hash = hash_bytes("another file");
         const std::string head = serialize_packed_head(other);
         t.entry.packed = PackedRef{hash_bytes(head), head.size()};
         t.server->put(t.object(), head + t.packed.object.substr(t.packed.head.size()));
       },
       false},
      {"hostile head the manifest names, claiming a huge file",
       [](PackedSourceTest& t) {
         PackedTable hostile = t.packed.table;
         hostile.file_size = uint64_t{1} << 40;
         hostile.packed.assign(1000, 1);
         const std::string head = serialize_packed_head(hostile);
         t.entry.packed = PackedRef{hash_bytes(head), head.size()};
         t.server->put(t.object(), head);
       },
       false},
      {"damaged frame",
       [&](PackedSourceTest& t) {
         std::string o = good_object;
         o[t.packed.head.size() + t.packed.table.packed[0] + t.packed.table.packed[1] / 2] ^= 0x40;
         t.server->put(t.object(), o);
       },
       true},
      {"frames cut short",
       [&](PackedSourceTest& t) { t.server->put(t.object(), good_object.substr(0, good_object.size() - 10)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.spoil(*this);
    PackedSource source(entry);
    DownloadResult r = fetch(source);
    if (c.first_try_fails) {
      ASSERT_FALSE(r.is_complete());
      EXPECT_TRUE(source.used());
      source.set_aside();
      std::vector<uint32_t> all{0, 1, 2, 3};
      r = fetch(source, all);
    }
    ASSERT_TRUE(r.is_complete()) << r.text();
    EXPECT_TRUE(installed() == raw);
    EXPECT_FALSE(source.used());
    EXPECT_GE(server->request_count(entry.path), 4u);
    (void)platform::remove_tree(dir.file("data"));
  }
}

// A range whose frames would cost more than its raw bytes is fetched raw.
TEST_F(PackedSourceTest, RangesCheaperRawAreFetchedRaw) {
  // Incompressible bytes: each frame packed is a little longer than raw.
  std::string noise(200'000, '\0');
  uint32_t x = 9;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  raw = noise;
  packed = pack(raw, FRAME);
  entry.size = raw.size();
  entry.hash = hash_bytes(raw);
  entry.chunks.reset();
  entry.packed = PackedRef{hash_bytes(packed.head), packed.head.size()};
  server->put(entry.path, raw);
  server->put(object(), packed.object);
  PackedSource source(entry);
  DownloadResult r = fetch(source, {0, 1, 2, 3});
  ASSERT_TRUE(r.is_complete()) << r.text();
  EXPECT_FALSE(source.used());
  EXPECT_EQ(server->request_count(object()), 1u);  // the head only
}

}  // namespace
}  // namespace tavlo
