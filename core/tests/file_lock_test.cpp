// The one-writer lock: exclusive between handles of one process and between processes,
// dropped when its holder closes it or dies, and telling who holds it.
#include "core/platform/file_lock.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using platform::FileLock;
using testing::TempDir;

TEST(FileLock, OneHolderAtATimeUntilReleased) {
  TempDir dir;
  const std::string path = dir.file("tavlo.lock");
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->held());

  auto second = FileLock::try_acquire(path);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->held());
  EXPECT_EQ(second->holder(), platform::process_id());

  // Moving the lock keeps it held; destroying the holder drops it.
  FileLock moved = std::move(first).value();
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::try_acquire(path)->held());
  moved = FileLock();
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());
  EXPECT_TRUE(platform::file_info(path).ok()) << "the lock file stays in place";
}

// What another process finds in the file while the lock is held: the holder's id, read from
// the start as decimal digits; 0 when there is none or it cannot be a 32-bit process id.
TEST(FileLock, HolderReadFromTheFile) {
  struct Case {
    const char* text;
    uint32_t holder;
  };
  const Case cases[] = {
      {"4242", 4242},               // what a holder writes
      {"", 0},                      // a holder that has not written yet
      {"17\n", 17},                 // digits end at the first other byte
      {"x17", 0},                   // no digit at the start
      {"4294967295", 4294967295u},  // the largest 32-bit id
      {"4294967296", 0},            // one past it
      {"000000000000123", 123},     // leading zeros, as many as the read takes
      {"99999999999999999999", 0},  // far too long for 64 bits as well
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("tavlo.lock");
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held.ok() && held->held());
    auto file = platform::File::open(path, platform::File::Mode::ReadWriteCreate);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(file->set_length(0).ok());
    ASSERT_TRUE(file->write_all_at(0, c.text, std::char_traits<char>::length(c.text)).ok());
    ASSERT_TRUE(file->close().ok());
    auto other = FileLock::try_acquire(path);
    ASSERT_TRUE(other.ok()) << other.error().text();
    EXPECT_FALSE(other->held());
    EXPECT_EQ(other->holder(), c.holder) << "file holds \"" << c.text << "\"";
  }
}

TEST(FileLock, MissingFolderIsAnError) {
  TempDir dir;
  auto lock = FileLock::try_acquire(dir.file("no-such-folder/tavlo.lock"));
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().is_not_found()) << lock.error().text();
}

#ifndef _WIN32
// A holder that dies without a word (SIGKILL) leaves the lock free for the next one.
TEST(FileLock, DroppedWhenTheHolderIsKilled) {
  TempDir dir;
  const std::string path = dir.file("tavlo.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::try_acquire(path);
    const char held = lock.ok() && lock->held() ? '1' : '0';
    (void)!write(ready[1], &held, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  ASSERT_EQ(held, '1');

  auto while_alive = FileLock::try_acquire(path);
  ASSERT_TRUE(while_alive.ok());
  EXPECT_FALSE(while_alive->held());
  EXPECT_EQ(while_alive->holder(), static_cast<uint32_t>(child));

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto after = FileLock::try_acquire(path);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->held());
}
#endif

}  // namespace
}  // namespace tavlo
