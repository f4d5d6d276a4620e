/*
 * In hooked builds a pass through a point writes its trace line and then sleeps if a wait is set;
 * otherwise the call is empty. The environment is read once, at the first pass, into one shared
 * TestPoints, so later changes to it have no effect.
 */
#include "core/util/test_points.h"

#ifdef TAVLO_TEST_HOOKS

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/platform/platform.h"

namespace tavlo {

namespace {

struct TestPoints {
  std::mutex lock;
  std::optional<platform::File> trace;
  // The transparent std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::chrono::milliseconds, std::less<>> waits;

  TestPoints() {
    if (auto path = platform::environment_variable("TAVLO_TEST_TRACE"); path && !path->empty()) {
      auto opened = platform::File::open(*path, platform::File::Mode::Append);
      if (opened) trace = std::move(opened).value();
    }
    const std::string wait_list = platform::environment_variable("TAVLO_TEST_POINT_WAIT").value_or("");
    size_t at = 0;
    while (at < wait_list.size()) {
      size_t end = wait_list.find(',', at);
      if (end == std::string::npos) end = wait_list.size();
      const std::string item = wait_list.substr(at, end - at);
      at = end + 1;
      const size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      uint64_t ms = 0;
      // Stops at the first character that is no digit: "copy=250ms" waits 250, "copy=" waits 0. A
      // repeated name keeps its last value.
      for (char c : item.substr(eq + 1)) {
        if (c < '0' || c > '9') break;
        ms = ms * 10 + static_cast<uint64_t>(c - '0');
      }
      waits[item.substr(0, eq)] = std::chrono::milliseconds(ms);
    }
  }
};

TestPoints& points() {
  static TestPoints p;
  return p;
}

}  // namespace

void test_point(std::string_view point, std::string_view path) {
  TestPoints& p = points();
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.trace) {
      std::string line(point);
      line += ' ';
      line += path;
      line += '\n';
      (void)p.trace->write_all(line.data(), line.size());
    }
    if (auto found = p.waits.find(point); found != p.waits.end()) wait = found->second;
  }
  // Sleeps after the lock is released, so one waiting thread doesn't hold up the others' passes.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

}  // namespace tavlo

#else

namespace tavlo {

void test_point(std::string_view, std::string_view) {}

}  // namespace tavlo

#endif
