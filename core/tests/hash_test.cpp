// Hash texts: their form, the three ways of computing them agreeing with each other and
// with the reference b3sum tool, and the cancel check of the file hashing loop.
#include "core/hash/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"
#include "core/util/reader.h"

namespace tavlo {
namespace {

// Deterministic bytes that are not periodic within a BLAKE3 chunk.
std::string test_bytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A file of several reads.
constexpr size_t LARGE = 1024 * 1024;

// Sizes around the read buffer (262144), around BLAKE3's 1024-byte chunks and around a file
// of several reads (LARGE).
const size_t kSizes[] = {0, 1, 1023, 1024, 1025, 262143, 262144, 262145, 524288, 1000000, 1048576, 1048576 + 262145};

using testing::ScriptedBody;

TEST(Hash, KnownValues) {
  // BLAKE3 of the empty input and of "abc" (standard unkeyed mode).
  EXPECT_EQ(hash_bytes("").text(), "b3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hash_bytes("abc").text(), "b3:6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Hash, TextForm) {
  const std::regex form("b3:[0-9a-f]{64}");
  for (size_t n : kSizes) {
    std::string t = hash_bytes(test_bytes(n)).text();
    EXPECT_EQ(t.size(), 67u);
    EXPECT_TRUE(std::regex_match(t, form)) << t;
  }
}

TEST(Hash, ComparedAsPlainText) {
  // A reference in another case, without the prefix, or with another prefix never matches.
  std::string t = hash_bytes("abc").text();
  std::string upper_hex = "b3:" + std::string(t.begin() + 3, t.end());
  for (char& c : upper_hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_NE(t, upper_hex);
  EXPECT_NE(t, t.substr(3));
  EXPECT_NE(t, "B3:" + t.substr(3));
}

TEST(Hash, IncrementalHasherMatchesOneShot) {
  std::string data = test_bytes(300000);
  Hasher h;
  size_t pos = 0;
  for (size_t piece : {1u, 63u, 1024u, 1u, 4096u, 262144u}) {
    size_t n = std::min(piece, data.size() - pos);
    h.update(data.data() + pos, n);
    pos += n;
  }
  h.update(data.data() + pos, data.size() - pos);
  EXPECT_EQ(h.digest(), hash_bytes(data));
}

TEST(Hash, TextDoesNotEndTheHasher) {
  Hasher h;
  h.update("ab", 2);
  EXPECT_EQ(h.digest(), hash_bytes("ab"));
  h.update("c", 1);
  EXPECT_EQ(h.digest(), hash_bytes("abc"));
  Hasher moved = std::move(h);
  moved.update("d", 1);
  EXPECT_EQ(moved.digest(), hash_bytes("abcd"));
}

// The output of `b3sum --no-names` for a file, or "" when the tool cannot be run.
std::string b3sum_of(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return "";
#else
  std::string cmd = "b3sum --no-names '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[128] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
#endif
}

bool b3sum_available() {
#if defined(_WIN32)
  return false;
#else
  return std::system("b3sum --version >/dev/null 2>&1") == 0;
#endif
}

TEST(Hash, AllWaysAgreeForEverySize) {
  testing::TempDir dir;
  for (size_t n : kSizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    std::string data = test_bytes(n);
    std::string path = dir.write("f" + std::to_string(n), data);
    Hash expected = hash_bytes(data);

    auto reader = open_buffered(path, 8192);
    ASSERT_TRUE(reader) << reader.error().text();
    auto from_reader = hash_reader(std::move(*reader));
    ASSERT_TRUE(from_reader) << from_reader.error().text();
    EXPECT_EQ(*from_reader, expected);

    auto stream = open_buffered(path, 8192);
    ASSERT_TRUE(stream);
    std::vector<uint64_t> counts;
    bool cancelled = false;
    auto from_file = hash_file_cancellable(
        *stream,
        [&](uint64_t c) {
          counts.push_back(c);
          return true;
        },
        cancelled);
    ASSERT_TRUE(from_file) << from_file.error().text();
    EXPECT_EQ(*from_file, expected);
    EXPECT_FALSE(cancelled);
    // check sees every byte once, in reads of at most one buffer, and nothing for an empty file.
    uint64_t sum = 0;
    for (uint64_t c : counts) {
      EXPECT_GT(c, 0u);
      EXPECT_LE(c, HASH_READ_SIZE);
      sum += c;
    }
    EXPECT_EQ(sum, n);
    if (n == 0) {
      EXPECT_TRUE(counts.empty());
    }
    // From a file the reads are whole buffers until the end.
    EXPECT_EQ(counts.size(), (n + HASH_READ_SIZE - 1) / HASH_READ_SIZE);

    // An open file: the same hash and the same checks.
    auto file = platform::File::open(path, platform::File::Mode::Read);
    ASSERT_TRUE(file);
    std::vector<uint64_t> open_counts;
    auto from_open = hash_open_file(
        *file,
        [&](uint64_t c) {
          open_counts.push_back(c);
          return true;
        },
        cancelled);
    ASSERT_TRUE(from_open) << from_open.error().text();
    EXPECT_EQ(*from_open, expected);
    EXPECT_EQ(open_counts, counts);
  }
}

TEST(Hash, OpenFileCancelStopsALargeFileToo) {
  testing::TempDir dir;
  const std::string data = test_bytes(LARGE + 5000);
  std::string path = dir.write("f", data);
  auto file = platform::File::open(path, platform::File::Mode::Read);
  ASSERT_TRUE(file);
  int calls = 0;
  bool cancelled = false;
  auto got = hash_open_file(
      *file, [&](uint64_t) { return ++calls < 2; }, cancelled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "verify cancelled");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(calls, 2);
}

TEST(Hash, OpenFileReadsWhatTheFileGrewByInWholePieces) {
  // Bytes appended while the file is hashed are hashed too, read in pieces of
  // HASH_READ_SIZE rather than in pieces of the size the file had.
  testing::TempDir dir;
  const std::string growth = test_bytes(1024 * 1024 + 3);
  for (size_t n : {size_t{10}, static_cast<size_t>(LARGE + 5000)}) {
    SCOPED_TRACE("size " + std::to_string(n));
    const std::string data = test_bytes(n);
    const std::string path = dir.write("f" + std::to_string(n), data);
    auto file = platform::File::open(path, platform::File::Mode::Read);
    ASSERT_TRUE(file);
    uint64_t checks = 0;
    bool cancelled = false;
    auto got = hash_open_file(
        *file,
        [&](uint64_t) {
          if (checks++ == 0) {
            auto more = platform::File::open(path, platform::File::Mode::Append);
            return more && more->write_all(growth.data(), growth.size()) && more->close();
          }
          return true;
        },
        cancelled);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, hash_bytes(data + growth));
    EXPECT_LE(checks, (n + growth.size()) / HASH_READ_SIZE + 4);
  }
}

TEST(Hash, MatchesTheB3sumTool) {
  if (!b3sum_available()) GTEST_SKIP() << "b3sum is not installed here";
  testing::TempDir dir;
  for (size_t n : kSizes) {
    std::string data = test_bytes(n);
    std::string path = dir.write("f" + std::to_string(n), data);
    std::string tool = b3sum_of(path);
    ASSERT_EQ(tool.size(), 64u) << "b3sum gave: " << tool;
    auto reader = open_buffered(path, 8192);
    ASSERT_TRUE(reader);
    auto ours = hash_reader(std::move(*reader));
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(ours->text(), "b3:" + tool) << "size " << n;
  }
}

TEST(Hash, ShortReadsGiveTheSameHash) {
  // A stream that hands out odd-sized pieces: the hash depends on the bytes only.
  std::string data = test_bytes(600000);
  ScriptedBody r(data, {1, 1000, 262144, 7, 131072});
  bool cancelled = false;
  uint64_t sum = 0;
  auto got = hash_file_cancellable(
      r,
      [&](uint64_t c) {
        sum += c;
        return true;
      },
      cancelled);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hash_bytes(data));
  EXPECT_EQ(sum, data.size());
}

TEST(Hash, CancelOnFirstCheck) {
  testing::TempDir dir;
  std::string path = dir.write("f", test_bytes(1000000));
  auto stream = open_buffered(path, 8192);
  ASSERT_TRUE(stream);
  int calls = 0;
  bool cancelled = false;
  auto got = hash_file_cancellable(
      *stream,
      [&](uint64_t) {
        ++calls;
        return false;
      },
      cancelled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "verify cancelled");
  EXPECT_FALSE(got.error().is_os());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(calls, 1);
}

TEST(Hash, CancelLaterStopsReading) {
  std::string data = test_bytes(1000000);
  ScriptedBody r(data, {262144});
  int calls = 0;
  bool cancelled = false;
  auto got = hash_file_cancellable(
      r, [&](uint64_t) { return ++calls < 2; }, cancelled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "verify cancelled");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.calls, 2);  // no read after the refusal
}

TEST(Hash, ReadFailureIsReturnedAndIsNoCancel) {
  ScriptedBody r(test_bytes(1000000), {262144}, 262144);
  int calls = 0;
  bool cancelled = false;
  auto got = hash_file_cancellable(
      r,
      [&](uint64_t) {
        ++calls;
        return true;
      },
      cancelled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "device error");
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(calls, 1);
}

TEST(Hash, ReaderOverAFolderFails) {
  // Opening may succeed on some systems; reading a folder as a file must then fail.
  testing::TempDir dir;
  auto stream = open_buffered(dir.path(), 8192);
  if (stream) {
    EXPECT_FALSE(hash_reader(std::move(*stream)));
  }
}

}  // namespace
}  // namespace tavlo
