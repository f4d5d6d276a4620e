// Copies of files the install already holds: which files are taken as sources, and what a
// copy leaves when it succeeds, meets a source that changed or is stopped. Real files in a
// scratch folder.
#include "core/engine/local_copy.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "core/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using testing::TempDir;

FileEntry entry_of(const std::string& path, const std::string& bytes, Policy policy = Policy::Replace) {
  FileEntry e;
  e.path = path;
  e.size = bytes.size();
  e.hash = hash_bytes(bytes);
  e.policy = policy;
  return e;
}

// The source found for plan item i; "" for none.
std::string source_of(const CopySources& sources, size_t i) {
  auto found = sources.find(i);
  return found == sources.end() ? std::string() : found->second;
}

PlanItem needed(const std::string& path, const std::string& bytes, Policy policy = Policy::Replace) {
  return PlanItem(entry_of(path, bytes, policy), PlanAction::fetch({0}));
}

TEST(FindCopySources, CompleteFilesAndDroppedOrChangedFilesOfTheRightBytes) {
  TempDir dir;
  const std::string a = "the bytes of a", b = "the bytes of b", c = "the bytes of c";
  dir.write("kept.dat", a);                   // complete in the plan
  dir.write("old.dat", b);                    // dropped, same bytes as a needed file
  dir.write("edited.dat", "the bytes of C");  // dropped, right size, other bytes
  dir.write("changed.dat", c);                // listed again with new bytes: its old bytes serve another entry
  dir.write("tavlo-state.x", a + "!");        // a name no manifest may use
  Plan plan;
  plan.items.emplace_back(entry_of("kept.dat", a), PlanAction::already_complete());
  plan.items.push_back(needed("copy-of-kept.dat", a));
  plan.items.push_back(needed("renamed.dat", b));
  plan.items.push_back(needed("from-edited.dat", "the bytes of c"));
  plan.items.push_back(needed("changed.dat", "new bytes of changed"));
  plan.items.push_back(needed("moved.dat", c));
  plan.items.push_back(needed("settings.ini", b, Policy::InstallOnce));
  plan.items.push_back(needed("unnamed.dat", a + "!"));
  const std::vector<std::string> dropped{"old.dat", "edited.dat", "tavlo-state.x"};
  const std::vector<std::string> want{"", "kept.dat", "old.dat", "changed.dat", "", "changed.dat", "", ""};
  // from-edited.dat needs c's bytes, which changed.dat holds: it is found there, not in edited.dat.
  auto got = find_copy_sources(dir.path(), plan, dropped, {});
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(source_of(got, i), want[i]) << plan.items[i].entry->path;
  EXPECT_EQ(got.size(), 4u);  // no record for an item without a source
  // Stopped before hashing: only the complete files serve.
  auto stopped = find_copy_sources(dir.path(), plan, dropped, [] { return true; });
  EXPECT_EQ(source_of(stopped, 1), "kept.dat");
  EXPECT_EQ(source_of(stopped, 2), "");
}

#ifndef _WIN32
TEST(FindCopySources, AFileReachedThroughALinkIsNoSource) {
  TempDir dir, elsewhere;
  elsewhere.write("sub/old.dat", "linked bytes");
  ASSERT_EQ(::symlink(elsewhere.file("sub").c_str(), dir.file("sub").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("sub/old.dat").c_str(), dir.file("top.dat").c_str()), 0);
  Plan plan;
  plan.items.push_back(needed("new.dat", "linked bytes"));
  auto got = find_copy_sources(dir.path(), plan, {"sub/old.dat", "top.dat"}, {});
  EXPECT_TRUE(got.empty());
}
#endif

TEST(CopyLocalFile, CopiesChecksAndLeavesTheSourceAndNoStagingFile) {
  TempDir dir;
  const std::string bytes(3 << 20, 'x');
  dir.write("old/a.dat", bytes);
  dir.write("new/a.dat", "the previous release's file");
  uint64_t counted = 0;
  EXPECT_EQ(
      copy_local_file(dir.path(), entry_of("new/a.dat", bytes), "old/a.dat", {}, [&](uint64_t n) { counted += n; }),
      CopyOutcome::Copied);
  EXPECT_TRUE(dir.read("new/a.dat") == bytes);
  EXPECT_TRUE(dir.read("old/a.dat") == bytes);
  EXPECT_EQ(counted, bytes.size());
  EXPECT_FALSE(platform::entry_kind(dir.file("new/a.dat" + std::string(STAGING_SUFFIX))).ok());
}

// A source that no longer holds the bytes it was chosen for (another program changed it),
// one that is gone, and a stop: the target stays as it was and no staging file is left.
TEST(CopyLocalFile, ChangedOrMissingSourceAndStopLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    bool source_changed;
    bool source_gone;
    bool stop;
    CopyOutcome want;
  };
  for (const Case& c : {Case{"changed", true, false, false, CopyOutcome::Unavailable},
                        Case{"gone", false, true, false, CopyOutcome::Unavailable},
                        Case{"stopped", false, false, true, CopyOutcome::Stopped}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string bytes = "the bytes the entry wants";
    if (!c.source_gone) dir.write("src.dat", c.source_changed ? "the bytes the entry Wants" : bytes);
    dir.write("dst.dat", "old release");
    StopCheck stop;
    if (c.stop) stop = [] { return true; };
    EXPECT_EQ(copy_local_file(dir.path(), entry_of("dst.dat", bytes), "src.dat", stop, {}), c.want);
    EXPECT_EQ(dir.read("dst.dat"), "old release");
    EXPECT_FALSE(platform::entry_kind(dir.file("dst.dat" + std::string(STAGING_SUFFIX))).ok());
  }
}

}  // namespace
}  // namespace tavlo
