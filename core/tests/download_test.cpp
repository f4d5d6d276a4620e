// The slice transfer: a scripted range source for the exact bookkeeping (counters, order,
// sizes, read failures), and the real servers for every server and disk fault.
#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/download/download.h"
#include "core/hash/hash.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"
#include "core/util/text.h"

namespace tavlo {
namespace {

using testing::FakeServer;
using testing::Fault;
using testing::ServerTest;
using testing::TempDir;
namespace fs = std::filesystem;

// Xorshift generator that keeps the low byte of each 32-bit state, so the same n and seed give the
// same bytes in each run. A state of 0 would stay 0 and fill the string with zeros; the added 977
// keeps seed 0 away from that. Tests compare files against this string, so its output must not
// vary between calls.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 977;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A manifest entry for data, with chunk hashes when asked.
FileEntry entry_for(const std::string& path, const std::string& data, uint64_t slice_size, bool chunks) {
  FileEntry e;
  e.path = path;
  e.size = data.size();
  e.hash = hash_bytes(data);
  // Without chunk hashes the optional stays unset, and download_file then has the whole-file hash
  // alone to go by. Tests choose between the two kinds of check with this flag.
  if (chunks) {
    std::vector<Hash> hashes;
    for (uint32_t i = 0; i < chunk_count(data.size(), slice_size); ++i) {
      // The range is cut at the end of the data: 2500 bytes in slices of 1000 give hashes over
      // 1000, 1000 and 500 bytes.
      ByteRange r = slice_range(i, slice_size, data.size());
      hashes.push_back(hash_bytes(std::string_view(data).substr(r.start, r.length())));
    }
    e.chunks.emplace(std::move(hashes));
  }
  return e;
}

// Gives two lowercase digits, high half first: a space (0x20) becomes "20". The argument has to be
// unsigned, since a negative char would index outside the digits.
std::string fmt_hex(unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  return {digits[c >> 4], digits[c & 15]};
}

// Lists every slice index in ascending order, the short last one included: 1500 bytes in slices of
// 1000 give {0, 1}, and a size of 0 gives an empty list.
std::vector<uint32_t> all_slices(uint64_t size, uint64_t slice_size) {
  std::vector<uint32_t> v(chunk_count(size, slice_size));
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

// Binary mode keeps Windows from translating line ends, which would break byte comparisons. A file
// that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected data.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the callbacks saw.
struct Seen {
  // One entry per on_bytes call, so the length counts the calls and the values give their sizes.
  std::vector<uint64_t> blocks;
  // Slice indices in the order they were reported, which tests compare with the order of the
  // requested list.
  std::vector<uint32_t> done;
  // The returned callbacks hold a pointer to this object, so it must stay in place until the
  // download returns. Nothing here is locked: use one Seen from one thread.
  std::function<void(uint64_t)> on_bytes() {
    return [this](uint64_t k) { blocks.push_back(k); };
  }
  std::function<void(uint32_t)> on_done() {
    return [this](uint32_t i) { done.push_back(i); };
  }
  uint64_t total() const {
    uint64_t t = 0;
    for (auto b : blocks) t += b;
    return t;
  }
};

// ---------------------------------------------------------------------------------------
// Texts and kinds.

TEST(Verdict, Texts) {
  // Each case pins the full message, because other tests and users see the text itself. A mismatch
  // carries an optional slice number; nullopt selects the wording for the whole file.
  struct Case {
    Verdict v;
    std::string text;
  } cases[] = {
      {Verdict::complete(), "complete"},
      {Verdict::hash_mismatch(7), "hash mismatch on slice 7"},
      {Verdict::hash_mismatch(std::nullopt), "hash mismatch on the whole file"},
      {Verdict::truncated(3, 990, 1000), "transfer truncated on slice 3: got 990 of 1000 bytes"},
      {Verdict::overrun(2, 4194304),
       "server sent more than the 4194304 bytes it promised for slice 2: the object changed mid-transfer, or "
       "something in the path is rewriting bodies"},
      {Verdict::range_ignored("data/maps/a b.pak"),
       "the server ignored the Range request for data/maps/a b.pak and returned the whole object; Range support is "
       "required for files larger than one slice \xE2\x80\x94 check the CDN/bucket configuration, not the manifest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.text(), c.text);
}

TEST(DownloadResult, KindsAndTexts) {
  using K = DownloadResult::Kind;
  // One error from each of five factories, to show that wrapping keeps both the kind and the text
  // whatever the error holds.
  const FetchError fetch_errors[] = {FetchError::status_error(404, "u", ""),
                                     FetchError::transport(IoError::other("x"), "u"),
                                     FetchError::bad_content_range(std::nullopt, "u", 0, 1),
                                     FetchError::empty_range("u", 1, 1), FetchError::too_large("u", 1)};
  for (const FetchError& e : fetch_errors) {
    DownloadResult r(e);
    EXPECT_EQ(r.kind(), K::FetchError);
    // Must be an ASSERT: the next line goes through the pointer, so a null one has to end the test
    // here.
    ASSERT_NE(r.fetch_error(), nullptr);
    EXPECT_EQ(r.fetch_error()->kind, e.kind);  // passed on unchanged
    EXPECT_EQ(r.text(), e.text());
  }
  EXPECT_EQ(DownloadResult(DownloadResult::Stop{}).kind(), K::Stopped);
  DownloadResult io(IoFailure{"C:\\game\\a.pak", IoError::other("boom")});
  EXPECT_EQ(io.kind(), K::IoFailure);
  EXPECT_EQ(io.text(), "I/O error on C:\\game\\a.pak: boom");
  EXPECT_TRUE(DownloadResult(Verdict::complete()).is_complete());
  EXPECT_FALSE(DownloadResult(Verdict::hash_mismatch(1)).is_complete());
}

// ---------------------------------------------------------------------------------------
// Bookkeeping, with the scripted source.

TEST(DownloadScripted, WriteCountersOnlyForFullBlockReads) {
  // The counter depends on how much a read asks for, not on how much it gets. With 600000 bytes
  // and steps of 100000, the reads at 0, 100000, 200000 and 300000 still have at least 262144
  // bytes left and ask for a full block, which counts 400000. The last two ask for 200000 and
  // 100000 and add nothing, making six calls in all.
  struct Case {
    uint64_t slice_len;
    size_t step;           // largest read the body returns
    uint64_t write_bytes;  // bytes of blocks whose read asked for 262,144
    uint64_t blocks;       // on_bytes calls
  } cases[] = {
      {600000, SIZE_MAX, 524288, 3},  // 262144 + 262144 counted, the 75712 tail not
      {600000, 100000, 400000, 6},    // short reads still count while 262144 were asked for
      {262144, SIZE_MAX, 262144, 1},  // exactly one block
      {262143, SIZE_MAX, 0, 1},       // one byte short of a block: never counted
      {524289, 262144, 524288, 3},    // the last single byte is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slice_len);
    TempDir dir;
    // Two slices of equal length, which is why the expected counters below are twice the figures
    // in the table.
    const std::string data = pattern(c.slice_len * 2);
    FakeServer src;
    src.put("f.bin", data);
    if (c.step != SIZE_MAX) src.pieces = {c.step};
    FileEntry e = entry_for("f.bin", data, c.slice_len, true);
    TransferStats stats;
    Seen seen;
    // Listed backwards, so that the check on seen.done tells list order from file order.
    std::vector<uint32_t> slices{1, 0};
    auto r =
        download_file(src, paths_in(dir.path(), e), e, c.slice_len, slices, seen.on_bytes(), seen.on_done(), stats);
    ASSERT_TRUE(r.is_complete()) << r.text();
    EXPECT_EQ(stats.write_bytes.load(), 2 * c.write_bytes);
    EXPECT_EQ(stats.read_bytes.load(), 2 * c.slice_len);
    EXPECT_EQ(stats.requests.load(), 2u);
    // One flush for each slice, which is the default when durable_later is not set.
    EXPECT_EQ(stats.flushes.load(), 2u);
    EXPECT_EQ(seen.blocks.size(), 2 * c.blocks);
    for (auto b : seen.blocks) EXPECT_LE(b, TRANSFER_BLOCK_SIZE);
    EXPECT_EQ(seen.total(), 2 * c.slice_len);
    EXPECT_EQ(seen.done, (std::vector<uint32_t>{1, 0}));
    EXPECT_TRUE(read_file(dir.file("f.bin")) == data);
  }
}

TEST(DownloadScripted, FetchesTheListedSlicesInOrderOnly) {
  TempDir dir;
  const std::string data = pattern(4500);
  FakeServer src;
  src.put("sub/dir/f.bin", data);
  FileEntry e = entry_for("sub/dir/f.bin", data, 1000, false);
  TransferStats stats;
  Seen seen;
  // 4500 bytes in slices of 1000 make five slices. Slice 4 is the short one, 4000 to 4500, and it
  // comes first, so the requested ranges must follow the list and not the file.
  std::vector<uint32_t> slices{4, 1};
  auto r = download_file(src, paths_in(dir.path(), e), e, 1000, slices, seen.on_bytes(), seen.on_done(), stats);
  // Without chunk hashes the file is hashed in full, and the slices not fetched are zeros.
  ASSERT_EQ(r.kind(), DownloadResult::Kind::Verdict);
  EXPECT_EQ(r.text(), "hash mismatch on the whole file");
  EXPECT_EQ(src.ranges(), (std::vector<ByteRange>{{4000, 4500}, {1000, 2000}}));
  EXPECT_EQ(seen.done, (std::vector<uint32_t>{4, 1}));
  // The file is new and is given its full 4500 bytes, so the gaps read as zeros. The two fetched
  // slices stay on disk even though the verdict is a mismatch.
  std::string expected(4500, '\0');
  expected.replace(4000, 500, data.substr(4000));
  expected.replace(1000, 1000, data.substr(1000, 1000));
  EXPECT_TRUE(read_file(dir.file("sub/dir/f.bin")) == expected);
}

// A caller that makes the bytes durable itself (one flush of the file system before it
// records them) has every slice reported once written and checked, and no flush here.
TEST(DownloadScripted, DurableLaterReportsSlicesWithoutFlushing) {
  TempDir dir;
  const std::string data = pattern(2500);
  FakeServer src;
  src.put("f.bin", data);
  FileEntry e = entry_for("f.bin", data, 1000, true);
  TransferStats stats;
  Seen seen;
  // All other options keep their defaults, so the flush count is the one thing expected to differ
  // from an ordinary complete transfer.
  TransferOptions options;
  options.durable_later = true;
  std::vector<uint32_t> slices{0, 1, 2};
  auto r =
      download_file(src, paths_in(dir.path(), e), e, 1000, slices, seen.on_bytes(), seen.on_done(), stats, options);
  EXPECT_TRUE(r.is_complete()) << r.text();
  EXPECT_EQ(seen.done, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(stats.flushes.load(), 0u);
  EXPECT_TRUE(read_file(dir.file("f.bin")) == data);
}

TEST(DownloadScripted, StopCheckEndsTheCallOnlyBetweenSlices) {
  for (bool chunks : {false, true}) {
    SCOPED_TRACE(chunks ? "with chunk hashes" : "without chunk hashes");
    TempDir dir;
    const std::string data = pattern(4000);
    FakeServer src;
    src.put("f.bin", data);
    FileEntry e = entry_for("f.bin", data, 1000, chunks);
    TransferStats stats;
    Seen seen;
    // Asked first before slice 1: the slice under way is never cut short.
    int asked = 0;
    // The first question, before slice 1, is answered no and the second, before slice 2, yes.
    // Slices 0 and 1 are therefore fetched and slices 2 and 3 are never requested.
    const StopCheck stop = [&] { return ++asked >= 2; };
    auto r = download_file(src, paths_in(dir.path(), e), e, 1000, std::vector<uint32_t>{0, 1, 2, 3}, seen.on_bytes(),
                           seen.on_done(), stats, TransferOptions{stop});
    // Without chunk hashes this also shows that a stop comes ahead of the whole-file check, which
    // would report a mismatch for the two slices still missing.
    EXPECT_TRUE(r.is_stopped()) << r.text();
    EXPECT_EQ(r.kind(), DownloadResult::Kind::Stopped);
    EXPECT_EQ(src.ranges(), (std::vector<ByteRange>{{0, 1000}, {1000, 2000}}));
    EXPECT_EQ(seen.done, (std::vector<uint32_t>{0, 1}));  // both flushed and reported
    EXPECT_EQ(read_file(dir.file("f.bin")).substr(0, 2000), data.substr(0, 2000));
  }
  // The whole-file check of an empty list stops too.
  TempDir dir;
  const std::string data = pattern(4000);
  FakeServer src;
  src.put("f.bin", data);
  // The file on disk is already right, so without the stop the call would end as complete. Getting
  // Stopped proves the check is asked during or before hashing.
  dir.write("f.bin", data);
  TransferStats stats;
  Seen seen;
  const FileEntry e = entry_for("f.bin", data, 1000, false);
  auto r = download_file(src, paths_in(dir.path(), e), e, 1000, {}, seen.on_bytes(), seen.on_done(), stats,
                         TransferOptions{[] { return true; }});
  EXPECT_TRUE(r.is_stopped()) << r.text();
  EXPECT_TRUE(src.requests().empty());
}

// All cases share one 2500-byte file in slices of 1000, and differ in what is on disk beforehand,
// which slices are listed and which kind of hash the entry has. An empty list means nothing is
// fetched, yet the file is still sized and verified.
TEST(DownloadScripted, WholeFileHashCases) {
  const std::string data = pattern(2500);
  struct Case {
    const char* what;
    std::string on_disk;  // the file before the call
    std::vector<uint32_t> slices;
    bool chunks;
    bool complete;
    uint64_t requests;
    // Read when complete is false; the case with damaged chunks overrides it, since there the
    // failing slice can be named.
    const char* mismatch = "hash mismatch on the whole file";
  } cases[] = {
      {"empty list, intact file: hashed from disk", data, {}, false, true, 0},
      {"empty list, damaged file: whole-file mismatch", data.substr(0, 2499) + "x", {}, false, false, 0},
      {"empty list with chunk hashes, intact: every slice checked", data, {}, true, true, 0},
      {"empty list with chunk hashes, damaged: the first bad slice",
       data.substr(0, 1500) + std::string(1000, 'z'),
       {},
       true,
       false,
       0,
       "hash mismatch on slice 1"},
      {"some slices, rest intact on disk: re-read and match",
       data.substr(0, 2000) + std::string(500, 'q'),
       {2},
       false,
       true,
       1},
      {"longer file is cut, then matches", data + "trailing junk", {}, false, true, 0},
      {"shorter file is extended with zeros, then fetched", data.substr(0, 1000), {1, 2}, false, true, 2},
  };
  // In the damaged case with chunk hashes the first 1500 bytes are intact, so slice 0 passes while
  // slices 1 and 2 are both bad. The check runs in file order and names slice 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("f.bin", c.on_disk);
    FakeServer src;
    src.put("f.bin", data);
    FileEntry e = entry_for("f.bin", data, 1000, c.chunks);
    TransferStats stats;
    Seen seen;
    auto r = download_file(src, paths_in(dir.path(), e), e, 1000, c.slices, seen.on_bytes(), seen.on_done(), stats);
    EXPECT_EQ(r.is_complete(), c.complete) << r.text();
    if (!c.complete) {
      EXPECT_EQ(r.text(), c.mismatch);
    }
    EXPECT_EQ(stats.requests.load(), c.requests);
    // Holds for every case, failed ones included: the file is cut or extended to the entry's size
    // before anything is verified.
    EXPECT_EQ(fs::file_size(dir.file("f.bin")), 2500u);
  }
}

TEST(DownloadScripted, SizesTheFileAtOpen) {
  struct Case {
    std::string before;
    uint64_t size;
    std::string after;
  } cases[] = {
      {"0123456789", 4, "0123"},              // longer: cut
      {"01", 5, std::string("01\0\0\0", 5)},  // shorter: extended with zeros
      {"abc", 3, "abc"},                      // equal: untouched
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("f.bin", c.before);
    FakeServer src;
    FileEntry e;
    e.path = "f.bin";
    e.size = c.size;
    // The hash is taken over the resized content, so a complete verdict is possible only if the
    // file was cut or extended before it was hashed. The server holds no object, so the bytes
    // cannot have come from there.
    e.hash = hash_bytes(c.after);
    TransferStats stats;
    Seen seen;
    auto r = download_file(src, paths_in(dir.path(), e), e, 100, {}, seen.on_bytes(), seen.on_done(), stats);
    ASSERT_TRUE(r.is_complete()) << r.text();
    EXPECT_TRUE(read_file(dir.file("f.bin")) == c.after);
    EXPECT_TRUE(src.requests().empty());
  }
}

TEST(DownloadScripted, EmptyEntryCreatesOrCutsWithoutRequests) {
  for (bool existed : {false, true}) {
    TempDir dir;
    if (existed) dir.write("a/empty.dat", "old content");
    FakeServer src;
    FileEntry e;
    e.path = "a/empty.dat";
    e.size = 0;
    // A hash of other bytes on purpose. The call still ends as complete, which shows that an entry
    // of size 0 is settled by creating or cutting the file, without comparing hashes.
    e.hash = hash_bytes("not looked at");
    TransferStats stats;
    Seen seen;
    auto r = download_file(src, paths_in(dir.path(), e), e, 1000, {}, seen.on_bytes(), seen.on_done(), stats);
    ASSERT_TRUE(r.is_complete()) << r.text();
    EXPECT_TRUE(fs::exists(dir.file("a/empty.dat")));
    EXPECT_EQ(fs::file_size(dir.file("a/empty.dat")), 0u);
    EXPECT_TRUE(src.requests().empty());
  }
}

TEST(DownloadScripted, OneSliceWholeObjectIsAcceptedAndHashedAsItStreams) {
  for (bool right_hash : {true, false}) {
    TempDir dir;
    const std::string data = pattern(700);
    FakeServer src;
    src.put("one.bin", data);
    // The server answers the range request with the whole object. That is acceptable here because
    // 700 bytes fit in one slice of 1000, so the whole object and the slice are the same bytes.
    src.fail_always("one.bin", Fault::WholeObject);
    FileEntry e = entry_for("one.bin", data, 1000, false);
    // With no chunk hashes the wrong value can be noticed only at the whole-file check, after the
    // slice has been reported.
    if (!right_hash) e.hash = hash_bytes("something else");
    TransferStats stats;
    Seen seen;
    std::vector<uint32_t> slices{0};
    auto r = download_file(src, paths_in(dir.path(), e), e, 1000, slices, seen.on_bytes(), seen.on_done(), stats);
    EXPECT_EQ(r.is_complete(), right_hash) << r.text();
    // The slice itself was fine: it was reported before the whole-file check.
    EXPECT_EQ(seen.done, (std::vector<uint32_t>{0}));
  }
}

// Under a speed cap a slice is asked for in requests of at most max_request bytes, read in
// blocks of at most max_read, and checked as one slice; a one-slice file answered whole on
// its first request is taken as it is.
TEST(DownloadScripted, CappedSlicesAreAskedForInPieces) {
  struct Case {
    const char* what;
    bool whole_object;
    std::vector<ByteRange> ranges;
  };
  // Requests are cut at slice borders as well as at 400 bytes: slice 0 is asked for as 400, 400
  // and 200, and slice 1 starts afresh at 1000 with 400 and 100. When the first answer is the
  // whole object, it serves the entire slice and no second request follows.
  const Case cases[] = {
      {"ranges", false, {{0, 400}, {400, 800}, {800, 1000}, {1000, 1400}, {1400, 1500}}},
      {"one slice answered whole", true, {{0, 400}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A slice of 2000 makes the 1500-byte file a single slice, the condition for taking a whole
    // answer; 1000 makes it two.
    const uint64_t slice = c.whole_object ? 2000 : 1000;
    const std::string data = pattern(1500, 3);
    FakeServer src;
    src.put("f.bin", data);
    if (c.whole_object) src.fail_always("f.bin", Fault::WholeObject);
    FileEntry e = entry_for("f.bin", data, slice, !c.whole_object);
    TransferStats stats;
    Seen seen;
    TransferOptions options;
    options.max_request = 400;
    options.max_read = 150;
    auto slices = all_slices(data.size(), slice);
    auto r =
        download_file(src, paths_in(dir.path(), e), e, slice, slices, seen.on_bytes(), seen.on_done(), stats, options);
    EXPECT_TRUE(r.is_complete()) << r.text();
    EXPECT_EQ(src.ranges(), c.ranges);
    EXPECT_EQ(stats.requests.load(), c.ranges.size());
    // Progress is still reported per slice, however many requests a slice took: five requests give
    // two reports in the first case.
    EXPECT_EQ(seen.done, slices);
    EXPECT_LE(*std::max_element(seen.blocks.begin(), seen.blocks.end()), 150u);
    EXPECT_TRUE(read_file(dir.file("f.bin")) == data);
  }
}

// A piece that ends short or runs long fails the slice like a whole answer would.
TEST(DownloadScripted, CappedPieceFaultsFailTheSlice) {
  TempDir dir;
  const std::string data = pattern(1000, 4);
  FakeServer src;
  src.put("f.bin", data);
  // The fault sits on the piece that starts at 400 and applies once. The first piece brings 400
  // bytes and the second 399.
  src.fail("f.bin", 400, Fault::ShortBody, 1);
  FileEntry e = entry_for("f.bin", data, 1000, true);
  TransferStats stats;
  Seen seen;
  TransferOptions options;
  options.max_request = 400;
  std::vector<uint32_t> slices{0};
  auto r =
      download_file(src, paths_in(dir.path(), e), e, 1000, slices, seen.on_bytes(), seen.on_done(), stats, options);
  ASSERT_TRUE(r.verdict());
  // The counts are those of the slice, not of the failing piece: 400 + 399 = 799 of 1000. No later
  // piece is used to fill the gap.
  EXPECT_EQ(*r.verdict(), Verdict::truncated(0, 799, 1000));
  EXPECT_TRUE(seen.done.empty());
}

TEST(DownloadScripted, BodyReadFailureIsAnIoFailureOnTheDestination) {
  TempDir dir;
  const std::string data = pattern(3000);
  FakeServer src;
  src.put("x/y.bin", data);
  // The second body gives up part way through its 1000 bytes, so slice 1 has started but is
  // incomplete when the read fails.
  src.broken_after = 500;
  src.fail("x/y.bin", 1000, Fault::BrokenBody, 1);  // the second request
  FileEntry e = entry_for("x/y.bin", data, 1000, true);
  TransferStats stats;
  Seen seen;
  std::vector<uint32_t> slices{0, 1, 2};
  auto r = download_file(src, paths_in(dir.path(), e), e, 1000, slices, seen.on_bytes(), seen.on_done(), stats);
  ASSERT_EQ(r.kind(), DownloadResult::Kind::IoFailure);
  // The failure names the local file although the network side broke, so a caller has to look at
  // the error, not at the path, to tell the two apart.
  EXPECT_EQ(r.io_failure()->path, to_display_text(local_path(dir.path(), "x/y.bin")));
  EXPECT_EQ(r.io_failure()->error.text(), "connection reset by the script");
  EXPECT_FALSE(r.io_failure()->error.is_disk_full());
  // Slice 0 was finished before the failure and stays reported; the broken slice and the one after
  // it are not.
  EXPECT_EQ(seen.done, (std::vector<uint32_t>{0}));
}

TEST(DownloadScripted, FetchErrorsPassUnchangedAndAreNotCounted) {
  TempDir dir;
  FakeServer src;
  src.refuse = FetchError::status_error(503, "fake:/f.bin", "busy");
  FileEntry e = entry_for("f.bin", pattern(10), 1000, false);
  TransferStats stats;
  Seen seen;
  std::vector<uint32_t> slices{0};
  auto r = download_file(src, paths_in(dir.path(), e), e, 1000, slices, seen.on_bytes(), seen.on_done(), stats);
  ASSERT_EQ(r.kind(), DownloadResult::Kind::FetchError);
  ASSERT_EQ(r.fetch_error()->kind, FetchError::Kind::Status);
  EXPECT_EQ(r.text(), "HTTP 503 for fake:/f.bin: busy");
  // A request counts once it has been answered with a usable body. A refused one leaves both the
  // counter and the header time at zero.
  EXPECT_EQ(stats.requests.load(), 0u);
  EXPECT_EQ(stats.header_ns.load(), 0u);
}

TEST(DownloadScripted, UnusableDestinationIsAnIoFailure) {
  TempDir dir;
  // A plain file stands where the entry needs a folder, so the destination cannot be created.
  dir.write("blocker", "a file where a folder should be");
  FakeServer src;
  src.put("blocker/f.bin", pattern(10));
  FileEntry e = entry_for("blocker/f.bin", pattern(10), 1000, false);
  TransferStats stats;
  Seen seen;
  std::vector<uint32_t> slices{0};
  auto r = download_file(src, paths_in(dir.path(), e), e, 1000, slices, seen.on_bytes(), seen.on_done(), stats);
  ASSERT_EQ(r.kind(), DownloadResult::Kind::IoFailure);
  EXPECT_TRUE(r.io_failure()->error.is_os());
  // The destination is opened before the first request, so a bad local path costs no traffic.
  EXPECT_TRUE(src.requests().empty());
}

// ---------------------------------------------------------------------------------------
// Against the servers.

class DownloadTest : public ServerTest {
 protected:
  // GoogleTest builds a new fixture for each test, so these start empty every time. Within a test,
  // stats keeps adding up over several calls of run, while tests that need fresh callbacks reset
  // seen themselves.
  TempDir install;
  TransferStats stats;
  Seen seen;

  DownloadResult run(Fetcher& f, const FileEntry& e, uint64_t slice_size, std::vector<uint32_t> slices) {
    return download_file(f, paths_in(install.path(), e), e, slice_size, slices, seen.on_bytes(), seen.on_done(), stats);
  }
  std::string on_disk(const FileEntry& e) const { return read_file(local_path(install.path(), e.path)); }
};

TEST_F(DownloadTest, WholeFileFromNginx) {
  // Ends the test as skipped, with the reason, when nginx is not available.
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const uint64_t slice = 600000;
  // Makes 2412345 bytes in five slices, the last of them 12345 bytes long.
  const std::string data = pattern(4 * slice + 12345, 5);
  const std::string path = serve("game/data.pak", data);
  for (bool chunks : {true, false}) {
    for (const auto& base : {servers().http_base(), servers().https_base()}) {
      SCOPED_TRACE(base + (chunks ? " with chunk hashes" : " whole-file hash"));
      Fetcher f(base);
      FileEntry e = entry_for(path, data, slice, chunks);
      // Cleared for each pass because the checks below are per pass; stats is left alone and
      // checked as a total after the loops.
      seen = {};
      auto r = run(f, e, slice, all_slices(data.size(), slice));
      ASSERT_TRUE(r.is_complete()) << r.text();
      EXPECT_TRUE(on_disk(e) == data);
      EXPECT_EQ(seen.done, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
      EXPECT_EQ(seen.total(), data.size());
      for (auto b : seen.blocks) EXPECT_LE(b, TRANSFER_BLOCK_SIZE);
      // Without this the next pass would start from a correct file and could pass on bytes it
      // never wrote.
      fs::remove(local_path(install.path(), e.path));
    }
  }
  // Five slices in each of four passes: two kinds of hash times two base addresses.
  EXPECT_EQ(stats.requests.load(), 20u);
  EXPECT_EQ(stats.flushes.load(), 20u);
  EXPECT_EQ(stats.read_bytes.load(), 4 * data.size());
  // How a real connection splits its reads is not fixed, so the written bytes can only be bounded
  // here; the scripted test checks exact figures.
  EXPECT_LE(stats.write_bytes.load(), stats.read_bytes.load());
  EXPECT_GT(stats.write_bytes.load(), 0u);
  EXPECT_GT(stats.header_ns.load(), 0u);
  EXPECT_GT(stats.read_ns.load(), 0u);
  EXPECT_GT(stats.flush_ns.load(), 0u);
}

TEST_F(DownloadTest, ServerFaults) {
  // Five full slices, so a whole-object answer can never be taken for a slice, and each case asks
  // for a single slice.
  const uint64_t slice = 1000;
  const std::string data = pattern(5 * slice, 9);
  const std::string path = serve("f.bin", data);
  const std::string base = servers().fault_base();
  struct Case {
    const char* what;
    std::string mode;  // the fault server's mode prefix
    std::vector<uint32_t> slices;
    std::string text;            // the result's text; "" for an IoFailure
    std::vector<uint32_t> done;  // slices reported
  } cases[] = {
      {"body ends 10 bytes early", "short/10", {3}, "transfer truncated on slice 3: got 990 of 1000 bytes", {}},
      {"body ends early, closing", "short-close/10", {3}, "transfer truncated on slice 3: got 990 of 1000 bytes", {}},
      {"one byte too many", "long/1", {2}, Verdict::overrun(2, 1000).text(), {}},
      {"a multi-slice file answered whole", "ignore-range", {1}, Verdict::range_ignored(path).text(), {}},
      {"connection cut mid-body", "cut/10", {4}, "", {}},
      {"404", "status/404", {0}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen = {};
    Fetcher f(base + "/" + c.mode);
    // The file already holds a marker: what a failed slice leaves behind is visible.
    std::string dest = local_path(install.path(), path);
    fs::create_directories(fs::path(dest).parent_path());
    std::ofstream(dest, std::ios::binary) << std::string(data.size(), 'M');
    FileEntry e = entry_for(path, data, slice, true);
    auto r = run(f, e, slice, c.slices);
    // The order of these branches matters: the 404 case also has an empty text and would otherwise
    // be checked as an IoFailure.
    if (std::string(c.mode).starts_with("status/")) {
      ASSERT_EQ(r.kind(), DownloadResult::Kind::FetchError);
      ASSERT_EQ(r.fetch_error()->kind, FetchError::Kind::Status);
      // The expected text is built from the start of the data, at most 2048 of its 5000 bytes,
      // converted for display and then trimmed, in that order. The data is not readable text, so a
      // literal would not do.
      EXPECT_EQ(r.text(), "HTTP 404 for " + f.url_for(path) + ": " +
                              std::string(trim_unicode(to_display_text(data.substr(0, 2048)))));
    } else if (c.text.empty()) {
      ASSERT_EQ(r.kind(), DownloadResult::Kind::IoFailure) << r.text();
      EXPECT_EQ(r.io_failure()->path, to_display_text(dest));
      EXPECT_FALSE(r.io_failure()->error.is_disk_full());
    } else {
      ASSERT_EQ(r.kind(), DownloadResult::Kind::Verdict);
      EXPECT_EQ(r.text(), c.text);
    }
    EXPECT_EQ(seen.done, c.done);
    if (std::string(c.mode) == "ignore-range") {
      // Nothing of the ignored slice reached the file.
      EXPECT_TRUE(seen.blocks.empty());
      // The markers are intact, so the answer was refused before any of its bytes were written.
      EXPECT_TRUE(read_file(dest) == std::string(data.size(), 'M'));
    }
  }
}

TEST_F(DownloadTest, FetchErrorsReachTheCallerUnchanged) {
  const std::string data = pattern(3000, 4);
  const std::string path = serve("g.bin", data);
  // The header value travels inside the URL path, and its spaces and slash would break that, so
  // each byte is written as two hex digits.
  std::string hex;
  for (unsigned char ch : std::string("bytes 100-999/3000")) hex += fmt_hex(ch);
  Fetcher f(servers().fault_base() + "/content-range/" + hex);
  FileEntry e = entry_for(path, data, 1000, true);
  // Slice 0 asks for bytes 0 to 999, while the answer claims to start at 100. The fetcher's error
  // must come back with its kind and text unchanged.
  auto r = run(f, e, 1000, {0});
  ASSERT_EQ(r.kind(), DownloadResult::Kind::FetchError);
  ASSERT_EQ(r.fetch_error()->kind, FetchError::Kind::BadContentRange);
  EXPECT_EQ(r.text(),
            "bad Content-Range for " + f.url_for(path) + ": asked for bytes=0-999, server said bytes 100-999/3000");
}

TEST_F(DownloadTest, ChunkHashIsComparedBitForBit) {
  const std::string data = pattern(3000, 6);
  const std::string path = serve("case.bin", data);
  Fetcher f(servers().fault_base() + "/ok");
  FileEntry e = entry_for(path, data, 1000, true);
  // A copy is changed and then put back with emplace, which replaces the hashes held before.
  std::vector<Hash> hashes(e.chunks->begin(), e.chunks->end());
  hashes[1].bytes[31] ^= 1;  // one bit of the last byte differs
  e.chunks.emplace(std::move(hashes));
  auto r = run(f, e, 1000, {0, 1, 2});
  ASSERT_EQ(r.kind(), DownloadResult::Kind::Verdict);
  EXPECT_EQ(r.text(), "hash mismatch on slice 1");
  // Slice 0 passes and is reported. Slice 1 is never reported, although its bytes arrived intact,
  // because the expected hash is off by one bit.
  EXPECT_EQ(seen.done, (std::vector<uint32_t>{0}));
}

TEST_F(DownloadTest, OneSliceFileAnsweredWholeIsAccepted) {
  const std::string data = pattern(800, 8);
  const std::string path = serve("small.bin", data);
  // The same server mode that ServerFaults expects to be refused for a five-slice file; at 800
  // bytes in slices of 1000 the answer is accepted.
  Fetcher f(servers().fault_base() + "/ignore-range");
  FileEntry e = entry_for(path, data, 1000, false);
  auto r = run(f, e, 1000, {0});
  ASSERT_TRUE(r.is_complete()) << r.text();
  EXPECT_TRUE(on_disk(e) == data);
}

TEST_F(DownloadTest, DiskFullIsRecognisable) {
  if (servers().small_disk_dir.empty()) GTEST_SKIP() << "no small disk: " << servers().note;
  // The file is sized at once (tmpfs allows that), and writing its 2 MiB into 1 MiB fails.
  const std::string data = pattern(2 * 1024 * 1024, 10);
  const std::string path = serve("big.bin", data);
  Fetcher f(servers().fault_base() + "/ok");
  FileEntry e = entry_for(path, data, 1024 * 1024, true);
  // Uses the first component of the served path as a folder on the small disk, so that everything
  // written there can be removed in one call.
  const std::string folder = servers().small_disk_dir + "/" + path.substr(0, path.find('/'));
  auto r = download_file(f, paths_in(folder, e), e, 1024 * 1024, all_slices(data.size(), 1024 * 1024), seen.on_bytes(),
                         seen.on_done(), stats);
  // Cleaned up before the checks, because a failed ASSERT leaves the function at once and would
  // keep the small disk full for later tests. The error_code form does not throw if removal fails.
  std::error_code ec;
  fs::remove_all(folder, ec);
  ASSERT_EQ(r.kind(), DownloadResult::Kind::IoFailure) << r.text();
  EXPECT_TRUE(r.io_failure()->error.is_disk_full()) << r.io_failure()->error.text();
#ifdef _WIN32
  EXPECT_EQ(r.io_failure()->error.os_code(), 112);  // ERROR_DISK_FULL, the code the worker tests
#endif
  EXPECT_EQ(r.io_failure()->path, to_display_text(local_path(folder, path)));
}

TEST_F(DownloadTest, TwoWorkersOnOneFile) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const uint64_t slice = 256 * 1024;
  const std::string data = pattern(9 * slice + 5, 12);
  const std::string path = serve("shared.bin", data);
  // Chunk hashes are needed here: each worker can then judge its own slices. With just a
  // whole-file hash, the worker that ends first would check a file in which the other's slices may
  // still be missing.
  FileEntry e = entry_for(path, data, slice, true);
  // Starts both as mismatches, so a worker that never stores its result cannot pass as complete.
  DownloadResult results[2] = {Verdict::hash_mismatch(std::nullopt), Verdict::hash_mismatch(std::nullopt)};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop changes it while the threads run. Each thread writes
    // its own element of results, so that array needs no lock.
    workers.emplace_back([&, w] {
      Fetcher f(servers().http_base());
      std::vector<uint32_t> mine;
      // Worker 0 takes slices 0, 2, 4, 6, 8 and worker 1 takes 1, 3, 5, 7, 9; slice 9 is the last
      // and has 5 bytes. The shares do not overlap, so each slice is requested once.
      for (uint32_t i = static_cast<uint32_t>(w); i < 10; i += 2) mine.push_back(i);
      results[w] = download_file(
          f, paths_in(install.path(), e), e, slice, mine, [](uint64_t) {}, [](uint32_t) {}, stats);
    });
  }
  // Both threads must have ended before results, the file and the shared totals are read.
  for (auto& t : workers) t.join();
  EXPECT_TRUE(results[0].is_complete()) << results[0].text();
  EXPECT_TRUE(results[1].is_complete()) << results[1].text();
  EXPECT_TRUE(on_disk(e) == data);
  EXPECT_EQ(stats.requests.load(), 10u);
  EXPECT_EQ(stats.read_bytes.load(), data.size());
}

}  // namespace
}  // namespace tavlo
