// The progress state file on any bytes. parse_state: an accepted state serializes to a text
// that reads back equal, and that text is a fixed point. load_state on a real file: any
// content of a readable file gives a state (never an error), which is the parsed one exactly
// when it parsed, has schema 1 and belongs to the asked manifest, and a fresh one otherwise.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "core/platform/platform.h"
#include "core/state/state.h"

namespace {

const std::string& scratch_file() {
  static const std::string path = [] {
    const char* dir = getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/tavlo-fuzz-state." + std::to_string(getpid()) + ".json";
    std::atexit([] { (void)tavlo::platform::remove_file(scratch_file()); });
    return p;
  }();
  return path;
}

void write_file(const std::string& path, std::string_view bytes) {
  auto f = tavlo::platform::File::open(path, tavlo::platform::File::Mode::WriteTruncate);
  FUZZ_CHECK(f.ok(), f ? std::string() : f.error().text());
  FUZZ_CHECK(f->write_all(bytes.data(), bytes.size()).ok(), path);
  FUZZ_CHECK(f->close().ok(), path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto read = parse_state(text);
  const bool ok = read.ok();
  const State parsed = ok ? *read : State{};
  if (ok) {
    std::string written = serialize_state(parsed);
    auto again = parse_state(written);
    FUZZ_CHECK(again.ok(), written + ": " + again.error().message);
    FUZZ_CHECK(*again == parsed, written);
    FUZZ_CHECK(serialize_state(*again) == written, written);
  }

  // Ask for the parsed state's own manifest when there is one, so that both ways are taken.
  const std::string generated_at = ok ? parsed.manifest_generated_at : std::string("g");
  write_file(scratch_file(), text);
  auto loaded = load_state(scratch_file(), generated_at);
  FUZZ_CHECK(loaded.ok(), loaded ? std::string() : loaded.error().text());
  if (ok && parsed.schema == STATE_SCHEMA) {
    FUZZ_CHECK(*loaded == parsed, serialize_state(*loaded));
  } else {
    FUZZ_CHECK(*loaded == new_state(generated_at), serialize_state(*loaded));
  }
  return 0;
}
