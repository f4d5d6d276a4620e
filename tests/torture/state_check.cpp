// torture_state_check STATE_FILE GENERATED_AT
//
// Loads a progress state file with the program's own load_state, the way the next run
// would, and tells the torture driver whether the progress survived:
//   exit 0  the file parsed as a State of this manifest; load_state kept it as it is.
//           stdout: the loaded State as compact JSON (serialize_state).
//   exit 1  no state file (a fresh state).
//   exit 3  the file is damaged (load_state silently starts afresh): a torn or bad save.
//   exit 4  the file belongs to another manifest (not expected within one torture run).
//   exit 2  the file exists but cannot be read, or load_state disagrees with the parser.
#include <cstdio>
#include <string>

#include "core/platform/platform.h"
#include "core/state/state.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: torture_state_check STATE_FILE GENERATED_AT\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string generated_at = argv[2];

  auto loaded = tavlo::load_state(path, generated_at);
  if (!loaded) {
    std::fprintf(stderr, "load_state: %s\n", loaded.error().text().c_str());
    return 2;
  }
  auto bytes = tavlo::platform::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return loaded->files.empty() ? 1 : 2;
    std::fprintf(stderr, "read: %s\n", bytes.error().text().c_str());
    return 2;
  }
  auto read = tavlo::parse_state(*bytes);
  if (!read || read->schema != tavlo::STATE_SCHEMA) {
    std::fprintf(stderr, "damaged state file (%zu bytes)\n", bytes->size());
    return 3;
  }
  const tavlo::State& parsed = *read;
  if (parsed.manifest_generated_at != generated_at) {
    std::fprintf(stderr, "state of another manifest: %s\n", parsed.manifest_generated_at.c_str());
    return 4;
  }
  if (!(parsed == *loaded)) {
    std::fprintf(stderr, "load_state dropped a state that parses\n");
    return 2;
  }
  std::fputs(tavlo::serialize_state(*loaded).c_str(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
