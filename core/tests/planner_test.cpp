#include "core/planner/planner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/platform/platform.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

namespace tavlo {

void PrintTo(const PlanAction& a, std::ostream* os) {
  static const char* const names[] = {"AlreadyComplete", "CreateEmpty", "VerifyOnly", "Slices"};
  *os << names[static_cast<int>(a.kind)];
  if (a.kind == PlanAction::Kind::Slices) {
    *os << " {";
    for (size_t i = 0; i < a.slices.size(); ++i) *os << (i ? "," : "") << a.slices[i];
    *os << "}";
  }
}

namespace {

using testing::TempDir;
using Kind = PlanAction::Kind;

constexpr int64_t T = 1'700'000'000;  // a last-write time well after 1970

// Writes a file of `size` bytes below the folder and stamps its last-write time.
std::string make_file(const TempDir& dir, const std::string& rel, uint64_t size, int64_t mtime) {
  std::string p = dir.write(rel, std::string(size, 'x'));
  auto s = platform::set_file_mtime(p, mtime);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return p;
}

// Makes an empty file below the folder, grows it to `size` bytes with set_length (a hole
// where the file system makes one) and stamps its last-write time.
void make_grown_file(const TempDir& dir, const std::string& rel, uint64_t size, int64_t mtime) {
  const std::string p = local_path(dir.path(), rel);
  auto f = platform::File::open(p, platform::File::Mode::WriteTruncate);
  ASSERT_TRUE(f.ok()) << f.error().text();
  ASSERT_TRUE(f->set_length(size).ok());
  ASSERT_TRUE(f->close().ok());
  ASSERT_TRUE(platform::set_file_mtime(p, mtime).ok());
}

FileEntry entry(std::string path, uint64_t size, Policy policy = Policy::Replace) {
  FileEntry e;
  e.path = std::move(path);
  e.size = size;
  e.hash = Hash{};
  e.policy = policy;
  return e;
}

Manifest manifest_of(uint64_t chunk_size, std::vector<FileEntry> files) {
  Manifest m;
  m.schema = 2;
  m.generated_at = "2024-05-01T00:00:00Z";
  m.chunk_size = chunk_size;
  m.files = std::move(files);
  return m;
}

FileState record(uint64_t size, int64_t mtime, std::vector<bool> done, bool verified) {
  return FileState{size, mtime, std::move(done), verified};
}

// What sits at the entry's local path when the planner looks.
struct Local {
  enum Kind { Absent, File, Folder, ProbeFails } kind = Absent;
  uint64_t size = 0;
  int64_t mtime = T;
};
Local absent() { return {}; }
Local file(uint64_t size, int64_t mtime = T) { return {Local::File, size, mtime}; }
Local folder() { return {Local::Folder, 0, T}; }
// An attribute read that fails for another reason than "not found" (access denied and the
// like), which real files cannot show portably; the only faked case.
Local probe_fails() { return {Local::ProbeFails, 0, T}; }

struct Row {
  const char* edge;
  Policy policy;
  uint64_t chunk_size;
  uint64_t size;  // the entry's size
  Local local;
  std::optional<FileState> rec;  // the state's record under the entry's path
  PlanAction expected;
  uint64_t needed;
};

const std::vector<bool> TTT{true, true, true}, TFT{true, false, true}, TTF{true, true, false}, FFF{false, false, false};
const PlanAction DONE = PlanAction::already_complete();
const PlanAction EMPTY = PlanAction::create_empty();
const PlanAction VERIFY = PlanAction::verify_only();
PlanAction slices(std::vector<uint32_t> s) { return PlanAction::fetch(std::move(s)); }
const PlanAction ALL3 = PlanAction::fetch({0, 1, 2});

constexpr Policy R = Policy::Replace;
constexpr Policy ONCE = Policy::InstallOnce;

// Most rows: chunk_size 4, size 10, so three slices of 4, 4 and 2 bytes.
const Row kRows[] = {
    // --- file on disk missing, wrong or unreadable: everything is fetched, state ignored
    {"missing file, no record", R, 4, 10, absent(), std::nullopt, ALL3, 10},
    {"missing file, record says verified and complete", R, 4, 10, absent(), record(10, T, TTT, true), ALL3, 10},
    {"local file one byte short", R, 4, 10, file(9), record(10, T, TTT, true), ALL3, 10},
    {"local file one byte long", R, 4, 10, file(11), record(10, T, TTT, true), ALL3, 10},
    {"probe error on Replace counts as absent", R, 4, 10, probe_fails(), record(10, T, TTT, true), ALL3, 10},
    {"a folder in the file's place", R, 4, 10, folder(), record(10, T, TTT, true), ALL3, 10},

    // --- present with the right size, record unusable: everything
    {"present, no record (file absent from the state)", R, 4, 10, file(10), std::nullopt, ALL3, 10},
    {"record size differs from local size", R, 4, 10, file(10), record(9, T, TTT, true), ALL3, 10},
    {"done array one flag short", R, 4, 10, file(10), record(10, T, {true, true}, true), ALL3, 10},
    {"done array one flag long", R, 4, 10, file(10), record(10, T, {true, true, true, true}, true), ALL3, 10},
    {"done array empty for a non-empty file", R, 4, 10, file(10), record(10, T, {}, false), ALL3, 10},

    // --- verified records: the last-write second decides
    {"verified, same second, all flags set", R, 4, 10, file(10), record(10, T, TTT, true), DONE, 0},
    {"verified, last-write one second later", R, 4, 10, file(10, T + 1), record(10, T, TTT, true), ALL3, 10},
    {"verified, last-write one second earlier", R, 4, 10, file(10, T - 1), record(10, T, TTT, true), ALL3, 10},
    {"verified but recorded time 0 (time was unreadable)", R, 4, 10, file(10), record(10, 0, TTT, true), ALL3, 10},
    {"verified with a negative recorded time never matches", R, 4, 10, file(10, 0), record(10, -1, TTT, true), ALL3,
     10},
    {"verified, both times 0 (file dated 1970-01-01)", R, 4, 10, file(10, 0), record(10, 0, TTT, true), DONE, 0},
    {"verified, same second, middle slice unset", R, 4, 10, file(10), record(10, T, TFT, true), slices({1}), 4},
    {"verified, same second, short last slice unset", R, 4, 10, file(10), record(10, T, TTF, true), slices({2}), 2},

    // --- records never verified: the time is not compared
    {"not verified, all flags set", R, 4, 10, file(10, T + 99), record(10, 0, TTT, false), VERIFY, 0},
    {"not verified, middle slice unset", R, 4, 10, file(10, T + 99), record(10, 0, TFT, false), slices({1}), 4},
    {"not verified, short last slice unset", R, 4, 10, file(10), record(10, T, TTF, false), slices({2}), 2},
    {"not verified, no flag set", R, 4, 10, file(10), record(10, 0, FFF, false), ALL3, 10},
    {"not verified, first and last unset (ascending)", R, 4, 10, file(10), record(10, 0, {false, true, false}, false),
     slices({0, 2}), 6},

    // --- InstallOnce: an existing copy is never compared
    {"install_once, present with wrong size", ONCE, 4, 10, file(3), std::nullopt, DONE, 0},
    {"install_once, present, stale record ignored", ONCE, 4, 10, file(10), record(10, 0, FFF, false), DONE, 0},
    // A probe error counts as absent, so that the engine reports the file as failed when it
    // cannot be put in place (the engine never moves it over a folder).
    {"install_once, probe error: planned as absent", ONCE, 4, 10, probe_fails(), std::nullopt, ALL3, 10},
    {"install_once, a folder in its place: planned as absent", ONCE, 4, 10, folder(), std::nullopt, ALL3, 10},
    {"install_once, missing: planned like Replace", ONCE, 4, 10, absent(), std::nullopt, ALL3, 10},
    {"install_once, missing, size 0", ONCE, 4, 0, absent(), std::nullopt, EMPTY, 0},
    {"install_once, present non-empty for an empty entry", ONCE, 4, 0, file(5), std::nullopt, DONE, 0},

    // --- empty entries: no slices, no record needed
    {"size 0, present and empty, no record", R, 4, 0, file(0), std::nullopt, DONE, 0},
    {"size 0, absent, even with a complete record", R, 4, 0, absent(), record(0, T, {}, true), EMPTY, 0},
    {"size 0, probe error", R, 4, 0, probe_fails(), std::nullopt, EMPTY, 0},
    {"size 0, a folder in its place", R, 4, 0, folder(), std::nullopt, EMPTY, 0},
    {"size 0, stale non-empty local file is emptied", R, 4, 0, file(5), record(0, T, {}, true), EMPTY, 0},

    // --- slice arithmetic
    {"chunk_size 1: one slice per byte", R, 1, 3, file(3), record(3, T, {true, false, false}, true), slices({1, 2}), 2},
    {"chunk_size 1, missing file", R, 1, 3, absent(), std::nullopt, slices({0, 1, 2}), 3},
    {"chunk larger than the file: one short slice", R, 100, 10, absent(), std::nullopt, slices({0}), 10},
    {"size an exact multiple: last slice full length", R, 5, 10, file(10), record(10, T, {true, false}, true),
     slices({1}), 5},
    {"size one past a multiple: last slice 1 byte", R, 5, 11, file(11), record(11, T, {true, true, false}, true),
     slices({2}), 1},
};

TEST(PlannerTable, EachEdge) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.edge);
    TempDir root;
    const std::string rel = "data/file.bin";
    switch (row.local.kind) {
      case Local::Absent:
      case Local::ProbeFails: break;
      case Local::File: make_file(root, rel, row.local.size, row.local.mtime); break;
      case Local::Folder: ASSERT_TRUE(platform::create_dirs(local_path(root.path(), rel)).ok()); break;
    }
    State state = new_state("2024-05-01T00:00:00Z");
    if (row.rec) state.files[rel] = *row.rec;
    const Manifest m = manifest_of(row.chunk_size, {entry(rel, row.size, row.policy)});

    const Probe real = local_probe(root.path());
    Probe probe = real;
    if (row.local.kind == Local::ProbeFails)
      probe = [](std::string_view) -> ProbeResult { return err(IoError::other("access denied")); };

    const Plan plan = plan_downloads(m, state, probe);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].action, row.expected);
    EXPECT_EQ(plan.needed_bytes, row.needed);
    EXPECT_EQ(plan.chunk_size, row.chunk_size);
    EXPECT_EQ(*plan.items[0].entry, m.files[0]);
  }
}

TEST(Planner, EmptyManifestGivesEmptyPlan) {
  TempDir root;
  const Plan plan = plan_downloads(manifest_of(4096, {}), new_state("g"), local_probe(root.path()));
  EXPECT_TRUE(plan.items.empty());
  EXPECT_EQ(plan.needed_bytes, 0u);
  EXPECT_EQ(plan.chunk_size, 4096u);
}

// Several files at once: one item per entry in manifest order (not state order), one probe
// per entry, needed_bytes summed over every Slices action and nothing else.
TEST(Planner, PlanOfASharedManifestPointsIntoIt) {
  TempDir root;
  auto m = std::make_shared<const Manifest>(manifest_of(4, {entry("a", 9), entry("b", 0), entry("c", 3)}));
  const Plan plan = plan_downloads(m, new_state("g"), local_probe(root.path()));
  ASSERT_EQ(plan.items.size(), 3u);
  // No copies: each item holds the manifest's own entry, and keeps the manifest alive.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(plan.items[i].entry.get(), &m->files[i]) << i;
  std::weak_ptr<const Manifest> held = m;
  const std::vector<FileEntry> files = m->files;
  m.reset();
  ASSERT_FALSE(held.expired());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*plan.items[i].entry, files[i]) << i;
  // The same plan as from a copy of the manifest.
  EXPECT_EQ(plan, plan_downloads(manifest_of(4, files), new_state("g"), local_probe(root.path())));
}

TEST(Planner, WholeManifestInOrderWithOneProbeEach) {
  TempDir root;
  make_file(root, "z/done.bin", 10, T);
  make_file(root, "a/partial.bin", 10, T);
  make_file(root, "m/unverified.bin", 10, T);
  make_file(root, "empty.txt", 0, T);

  FileEntry chunked = entry("a/partial.bin", 10);
  chunked.chunks = ChunkHashes(std::vector<Hash>(3));
  const Manifest m = manifest_of(4, {
                                        entry("z/done.bin", 10),                          // verified, complete
                                        chunked,                                          // middle slice missing
                                        entry("m/unverified.bin", 10),                    // all received, unverified
                                        entry("missing.bin", 9),                          // absent: 4 + 4 + 1
                                        entry("empty.txt", 0),                            // present, empty
                                        entry("new/empty.txt", 0),                        // absent, empty
                                        entry("opt/config.ini", 7, Policy::InstallOnce),  // absent
                                    });
  State state = new_state(m.generated_at);
  state.files["z/done.bin"] = record(10, T, TTT, true);
  state.files["a/partial.bin"] = record(10, T, TFT, true);
  state.files["m/unverified.bin"] = record(10, 0, TTT, false);
  state.files["gone/old.bin"] = record(5, T, {true, true}, true);  // not in the manifest: no item

  std::vector<std::string> probed;
  const Probe real = local_probe(root.path());
  const Plan plan = plan_downloads(m, state, [&](std::string_view p) {
    probed.emplace_back(p);
    return real(p);
  });

  std::vector<std::string> manifest_paths;
  for (const FileEntry& e : m.files) manifest_paths.push_back(e.path);
  EXPECT_EQ(probed, manifest_paths);

  ASSERT_EQ(plan.items.size(), m.files.size());
  for (size_t i = 0; i < m.files.size(); ++i) EXPECT_EQ(*plan.items[i].entry, m.files[i]) << i;
  EXPECT_EQ(plan.items[0].action, DONE);
  EXPECT_EQ(plan.items[1].action, slices({1}));
  EXPECT_EQ(plan.items[2].action, VERIFY);
  EXPECT_EQ(plan.items[3].action, slices({0, 1, 2}));
  EXPECT_EQ(plan.items[4].action, DONE);
  EXPECT_EQ(plan.items[5].action, EMPTY);
  EXPECT_EQ(plan.items[6].action, slices({0, 1}));
  EXPECT_EQ(plan.needed_bytes, 4u + 9u + 7u);
  EXPECT_EQ(plan.chunk_size, 4u);
}

// The record is found under exactly the manifest's spelling of the path, byte for byte.
TEST(Planner, RecordLookupIsExactText) {
  TempDir root;
  make_file(root, "Data/Level.pak", 10, T);
  const Manifest m = manifest_of(4, {entry("Data/Level.pak", 10)});
  const char* const near_misses[] = {
      "data/level.pak",   // letter case differs
      "Data//Level.pak",  // same local file, other spelling
      "Data/Level.pak/",  // trailing separator
      "Data\\Level.pak",  // backslash is no separator in manifest paths
  };
  for (const char* key : near_misses) {
    SCOPED_TRACE(key);
    State state = new_state(m.generated_at);
    state.files[key] = record(10, T, TTT, true);
    const Plan plan = plan_downloads(m, state, local_probe(root.path()));
    EXPECT_EQ(plan.items[0].action, ALL3);
    EXPECT_EQ(plan.needed_bytes, 10u);
  }
}

// Sizes and offsets past 4 GiB stay in 64-bit arithmetic. The file is sparse.
TEST(Planner, LargeFileNeededBytesUse64Bits) {
  TempDir root;
  const uint64_t gib = 1ull << 30;
  const uint64_t size = 5 * gib + 3;  // six slices of 1 GiB, the last one 3 bytes
  make_grown_file(root, "big.pak", size, T);
  const Manifest m = manifest_of(gib, {entry("big.pak", size)});

  struct Case {
    const char* edge;
    std::vector<bool> done;
    PlanAction expected;
    uint64_t needed;
  };
  const Case cases[] = {
      {"only the 3-byte tail missing", {true, true, true, true, true, false}, slices({5}), 3},
      {"slice 4 (starting past 4 GiB) missing", {true, true, true, true, false, true}, slices({4}), gib},
      {"first and tail missing", {false, true, true, true, true, false}, slices({0, 5}), gib + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    State state = new_state(m.generated_at);
    state.files["big.pak"] = record(size, T, c.done, true);
    const Plan plan = plan_downloads(m, state, local_probe(root.path()));
    EXPECT_EQ(plan.items[0].action, c.expected);
    EXPECT_EQ(plan.needed_bytes, c.needed);
  }

  // No record: every slice, and the sum is the whole size.
  const Plan fresh = plan_downloads(m, new_state(m.generated_at), local_probe(root.path()));
  EXPECT_EQ(fresh.items[0].action, slices({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fresh.needed_bytes, size);
}

// ---- the space a run still takes

// Slices written into a local file already of the entry's size take only what the file does
// not yet hold: its allocation beyond its received bytes is credited. Chunk size 4, size 10
// (slices of 4, 4 and 2 bytes).
TEST(PlannerSpace, LocalFilesAreCreditedWithTheSpaceTheyHoldUpToTheirEntrysSize) {
  struct Case {
    const char* edge;
    std::optional<uint64_t> local_size;  // absent: no local file
    std::optional<FileState> rec;
    std::optional<uint64_t> allocated;  // what the allocation probe answers
    uint64_t needed;
    uint64_t space;
    bool asked;  // whether the allocation probe is asked
  };
  const Case cases[] = {
      {"fresh: no local file", std::nullopt, std::nullopt, 4096, 10, 10, false},
      {"resume of a sparse file: only the received bytes held", 10, record(10, T, TFT, true), 6, 4, 4, true},
      {"resume of a fully allocated file", 10, record(10, T, TFT, true), 4096, 4, 0, true},
      {"resume of a file allocated up to one block (clamped)", 10, record(10, 0, FFF, false), 4096, 10, 0, true},
      {"resume of a partly allocated file", 10, record(10, T, TFT, true), 8, 4, 2, true},
      {"resume, allocation held below the received bytes", 10, record(10, T, TFT, true), 2, 4, 4, true},
      {"resume, allocation unknown: no credit", 10, record(10, T, TFT, true), std::nullopt, 4, 4, true},
      {"present with no record, written in place", 10, std::nullopt, 4096, 10, 0, true},
      // Sized to the entry where it stands: what it holds up to the entry's size is credited.
      {"a shorter file extended within its block", 9, record(10, T, TFT, true), 4096, 10, 0, true},
      {"a shorter sparse file", 9, record(10, T, TFT, true), 4, 10, 6, true},
      {"a larger file is cut: only the entry's size counts", 11, record(10, T, TFT, true), 4096, 10, 0, true},
      {"verified complete: nothing to take", 10, record(10, T, TTT, true), 4096, 0, 0, false},
      {"received but unverified: only hashed", 10, record(10, 0, TTT, false), 4096, 0, 0, false},
  };
  const Manifest m = manifest_of(4, {entry("data/file.bin", 10)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    State state = new_state(m.generated_at);
    if (c.rec) state.files["data/file.bin"] = *c.rec;
    const Probe probe = [&](std::string_view) -> ProbeResult {
      if (!c.local_size) return std::optional<LocalFile>();
      return std::optional<LocalFile>(LocalFile{*c.local_size, static_cast<uint64_t>(T)});
    };
    std::vector<std::string> asked;
    const AllocationProbe allocated = [&](std::string_view path) {
      asked.emplace_back(path);
      return c.allocated;
    };
    const Plan plan = plan_downloads(m, state, probe, allocated);
    EXPECT_EQ(plan.needed_bytes, c.needed);
    EXPECT_EQ(plan.space_needed, c.space);
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{"data/file.bin"} : std::vector<std::string>{});

    // Without an allocation probe nothing is credited.
    const Plan plain = plan_downloads(m, state, probe);
    EXPECT_EQ(plain.space_needed, c.needed);
  }
}

// The real allocation probe over real files: a resumed file written in full is credited
// every missing byte, the same file grown as a hole (where the file system makes one) none
// beyond its blocks; files are summed.
TEST(PlannerSpace, LocalAllocationOverRealFiles) {
  TempDir root;
  constexpr uint64_t SIZE = 1 << 20;
  ASSERT_TRUE(platform::set_file_mtime(root.write("full.bin", testing::random_bytes(SIZE, 7)), T).ok());
  make_grown_file(root, "sparse.bin", SIZE, T);
  const Manifest m = manifest_of(SIZE / 2, {entry("full.bin", SIZE), entry("sparse.bin", SIZE), entry("gone.bin", 7)});
  State state = new_state(m.generated_at);
  state.files["full.bin"] = record(SIZE, T, {true, false}, true);
  state.files["sparse.bin"] = record(SIZE, T, {true, false}, true);
  const Plan plan = plan_downloads(m, state, local_probe(root.path()), local_allocation(root.path()));
  EXPECT_EQ(plan.needed_bytes, SIZE + 7);
  // full.bin takes nothing, gone.bin all of itself, sparse.bin its missing half less what
  // its blocks hold: nothing on Linux; NTFS allocates the growth, which Wine may or may not show.
#ifdef _WIN32
  EXPECT_GE(plan.space_needed, 7u);
  EXPECT_LE(plan.space_needed, SIZE / 2 + 7);
#else
  EXPECT_EQ(plan.space_needed, SIZE / 2 + 7);
#endif
  EXPECT_FALSE(local_allocation(root.path())("gone.bin"));
}

// ---- probe_local on real files

TEST(ProbeLocal, ExistingFileGivesSizeAndWholeSeconds) {
  TempDir root;
  make_file(root, "bin/game.exe", 1234, T);
  auto r = probe_local(root.path(), "bin/game.exe");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (LocalFile{1234, static_cast<uint64_t>(T)}));
}

TEST(ProbeLocal, FractionOfASecondIsDropped) {
  TempDir root;
  const std::string p = make_file(root, "f.bin", 1, T);
  namespace fs = std::filesystem;
  using namespace std::chrono;
  const auto when = sys_seconds{seconds{T}} + milliseconds{900};
  std::error_code ec;
  fs::last_write_time(p, file_clock::from_sys(when), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto r = probe_local(root.path(), "f.bin");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->mtime, static_cast<uint64_t>(T));
}

TEST(ProbeLocal, NotFoundConditionsAreAbsent) {
  TempDir root;
  root.write("plain.bin", "x");
  const char* const paths[] = {
      "nothing.bin",          // no such file
      "no/such/folder.bin",   // missing parent folders
      "plain.bin/inner.bin",  // a file where a folder should be
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto r = probe_local(root.path(), path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->has_value());
  }
}

TEST(ProbeLocal, ManifestPathIsMappedThroughLocalPath) {
  TempDir root;
  make_file(root, "a/b.bin", 3, T);
  auto r = probe_local(root.path(), "/a//b.bin/");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->size, 3u);
}

TEST(ProbeLocal, TimeBefore1970IsAnError) {
  TempDir root;
  make_file(root, "old.bin", 2, -100);
  auto r = probe_local(root.path(), "old.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("1970"), std::string::npos) << r.error().text();

  // The epoch itself is a valid time.
  make_file(root, "epoch.bin", 2, 0);
  auto e = probe_local(root.path(), "epoch.bin");
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ((*e)->mtime, 0u);
}

TEST(ProbeLocal, FolderIsAnErrorNotAFile) {
  TempDir root;
  ASSERT_TRUE(platform::create_dirs(root.file("saves")).ok());
  auto r = probe_local(root.path(), "saves");
  EXPECT_FALSE(r.ok());
}

TEST(ProbeLocal, BoundProbeKeepsItsOwnRoot) {
  TempDir root;
  make_file(root, "f.bin", 4, T);
  std::string folder = root.path();
  Probe probe = local_probe(folder);
  folder = "/elsewhere";
  auto r = probe("f.bin");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->size, 4u);
}

#ifndef _WIN32
TEST(ProbeLocal, SymbolicLinkIsFollowed) {
  TempDir root;
  make_file(root, "real.bin", 6, T);
  std::filesystem::create_symlink(root.file("real.bin"), root.file("link.bin"));
  auto r = probe_local(root.path(), "link.bin");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, (LocalFile{6, static_cast<uint64_t>(T)}));

  // A dangling link names nothing.
  std::filesystem::create_symlink(root.file("gone.bin"), root.file("dangling.bin"));
  auto d = probe_local(root.path(), "dangling.bin");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->has_value());
}

// A real attribute failure that is not "not found": a link that points at itself.
TEST(ProbeLocal, RealProbeErrorDrivesThePlan) {
  TempDir root;
  std::filesystem::create_symlink(root.file("loop.bin"), root.file("loop.bin"));
  auto r = probe_local(root.path(), "loop.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_os());
  EXPECT_FALSE(r.error().is_not_found());

  const Manifest m = manifest_of(4, {entry("loop.bin", 10), entry("loop.bin", 10, Policy::InstallOnce)});
  State state = new_state(m.generated_at);
  state.files["loop.bin"] = record(10, T, TTT, true);
  const Plan plan = plan_downloads(m, state, local_probe(root.path()));
  EXPECT_EQ(plan.items[0].action, ALL3);  // Replace: fetched in full
  EXPECT_EQ(plan.items[1].action, ALL3);  // InstallOnce too: the engine reports the error
  EXPECT_EQ(plan.needed_bytes, 20u);
}
#endif

}  // namespace
}  // namespace tavlo
