// The progress state file ("tavlo-state.json" in the install folder): which slices of
// which files are on disk, and which files passed their final check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/platform/platform.h"
#include "core/state/slice_flags.h"
#include "core/util/owned_names.h"

namespace tavlo {

constexpr uint32_t STATE_SCHEMA = 1;

struct FileState {
  uint64_t size = 0;
  // Last-write time when last recorded complete (seconds since 1970 UTC); counts only
  // while verified is true.
  int64_t mtime = 0;
  SliceFlags done;  // one flag per slice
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
// The same with the text written by write into the open temporary file, in pieces
// (state_text_head, append_state_record, STATE_TEXT_TAIL), so that a large state is never
// held as one text. A failure write returns leaves the state file as it was.
IoStatus save_state_with(const std::string& path, const std::function<IoStatus(platform::File&)>& write);

// The compact JSON text of a state, keys in the file's order.
std::string serialize_state(const State& state);
// The text of a state in pieces: the head (everything before the first record), each record
// (first: no comma before it) and the tail.
std::string state_text_head(const State& state);
void append_state_record(std::string& out, std::string_view path, const FileState& f, bool first);
constexpr const char* STATE_TEXT_TAIL = "}}";
// Reads a state document; when it does not parse as a State, Invalid with the reader's message.
Result<State, Error> parse_state(std::string_view text);
// The temporary file name used by one save: the extension replaced by "json.{pid}.{n}.tmp".
std::string state_temp_path(const std::string& path, uint32_t pid, uint64_t n);

}  // namespace tavlo
