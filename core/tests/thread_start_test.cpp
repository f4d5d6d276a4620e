// spawn_guarded: a thread that cannot be started is an error value, and its body never runs.
#include "core/base/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace tavlo {
namespace {

// A body whose move (the step std::thread takes before the thread exists) throws what the
// case asks for, standing in for a system that refuses the thread.
struct Body {
  std::function<void()> fail;  // empty: the move succeeds
  std::atomic<bool>* ran;
  Body(std::function<void()> f, std::atomic<bool>* r) : fail(std::move(f)), ran(r) {}
  Body(Body&& o) : fail(o.fail), ran(o.ran) {
    if (fail) fail();
  }
  void operator()() const { ran->store(true); }
};

TEST(SpawnGuarded, Table) {
  using Kind = ThreadStartError::Kind;
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool started;
    Kind kind;
    std::string what;
  };
  const std::string refused =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread").what();
  const Case cases[] = {
      {"starts", {}, true, Kind::Other, ""},
      {"refused by the system",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
       false, Kind::Refused, refused},
      {"other exception", [] { throw std::runtime_error("body copy failed"); }, false, Kind::Other, "body copy failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran{false};
    auto started = spawn_guarded(Body(c.fail, &ran));
    ASSERT_EQ(started.ok(), c.started);
    if (started) {
      ASSERT_TRUE(started->joinable());
      started->join();
      EXPECT_TRUE(ran.load());
    } else {
      EXPECT_EQ(started.error().kind, c.kind);
      EXPECT_EQ(started.error().what, c.what);
      EXPECT_FALSE(ran.load());
    }
  }
}

}  // namespace
}  // namespace tavlo
