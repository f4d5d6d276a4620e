// The one-writer lock: exclusive between handles of one process and between processes,
// dropped when its holder closes it or dies, and telling who holds it.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "temp_dir.h"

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
