// The progress state file ("tavlo-state.json" in the install folder): which slices of
// which files are on disk, and which files passed their final check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"
#include "util/owned_names.h"

namespace tavlo {

constexpr uint32_t STATE_SCHEMA = 1;

struct FileState {
  uint64_t size = 0;
  // Last-write time when last recorded complete (seconds since 1970 UTC); counts only
  // while verified is true.
  int64_t mtime = 0;
  std::vector<bool> done;  // one flag per slice
  bool verified = false;
  bool operator==(const FileState&) const = default;
};

struct State {
  uint32_t schema = STATE_SCHEMA;
  std::string manifest_generated_at;
  // Keyed by the manifest path as the manifest spells it; ordered by UTF-8 bytes.
  std::map<std::string, FileState> files;
  bool operator==(const State&) const = default;
};

State new_state(const std::string& generated_at);
// Loads the state for a manifest. A missing, damaged or foreign file (other schema, other
// generated_at) gives a fresh state; only a file that exists but cannot be read is an error.
IoResult<State> load_state(const std::string& path, const std::string& generated_at);
// Replaces the state file atomically (temporary file, flush, rename).
IoStatus save_state(const State& state, const std::string& path);
// The same for a state already serialized (serialize_state).
IoStatus save_state_text(std::string_view text, const std::string& path);

// The compact JSON text of a state, keys in the file's order.
std::string serialize_state(const State& state);
// Reads a state document; the error is the reader's message when it does not parse as a State.
Result<State, std::string> parse_state(std::string_view text);
// The temporary file name used by one save: the extension replaced by "json.{pid}.{n}.tmp".
std::string state_temp_path(const std::string& path, uint32_t pid, uint64_t n);

}  // namespace tavlo
