/*
 * Converts the progress record to compact JSON and back, and replaces it on disk. Loading reads
 * the bytes, parses them and keeps the result only if both schema and manifest stamp match;
 * otherwise the caller starts afresh. The save functions narrow down to one path: a state becomes
 * text, the text becomes a write callback, and the callback goes to the atomic save with a
 * temporary name of its own. Text built in pieces must be appended as head, records, tail, with
 * first true for the first record alone, or the JSON is malformed.
 */
#include "core/state/state.h"

#include <atomic>

#include "core/json/json_reader.h"
#include "core/util/atomic_save.h"

namespace tavlo {

State new_state(const std::string& generated_at) {
  State s;
  s.manifest_generated_at = generated_at;
  return s;
}

Result<State, Error> parse_state(std::string_view text) {
  json::Reader r(text);
  State s;
  // The callback receives a key's position in this list, so the case numbers must follow the
  // list's order; the same holds for the inner object.
  bool ok = r.object("struct State", {{"schema", true}, {"manifest_generated_at", true}, {"files", true}},
                     [&](size_t i) {
                       switch (i) {
                         case 0: return r.u32(s.schema);
                         case 1: return r.string(s.manifest_generated_at);
                         default:
                           return r.map("a map", [&](const std::string& key) {
                             // The record is inserted before its fields are read. A half-filled
                             // one never gets out, because a failed parse returns the error
                             // instead of s.
                             FileState& f = s.files[key];
                             return r.object("struct FileState",
                                             {{"size", true}, {"mtime", true}, {"done", true}, {"verified", true}},
                                             [&](size_t j) {
                                               switch (j) {
                                                 case 0: return r.u64(f.size);
                                                 case 1: return r.i64(f.mtime);
                                                 case 2:
                                                   return r.array([&] {
                                                     bool b = false;
                                                     if (!r.boolean(b)) return false;
                                                     f.done.push_back(b);
                                                     return true;
                                                   });
                                                 default: return r.boolean(f.verified);
                                               }
                                             });
                           });
                       }
                     }) &&
            r.finish();
  // The fixed text covers a false result for which the reader holds no error of its own.
  if (!ok) return err(Error::invalid(r.failed() ? r.error() : std::string("not a state document")));
  return s;
}

IoResult<State> load_state(const std::string& path, const std::string& generated_at) {
  State taken = new_state("");
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // Only a missing file counts as no progress. Passing other read errors on keeps an unreadable
    // record from being mistaken for an absent one.
    if (!bytes.error().is_not_found()) return err(bytes.error());
  } else {
    auto parsed = parse_state(*bytes);
    if (parsed && parsed->schema == STATE_SCHEMA) taken = std::move(*parsed);
  }
  // Slice flags describe the content of one manifest, so those recorded under another stamp are
  // dropped whole.
  if (taken.manifest_generated_at != generated_at) return new_state(generated_at);
  return taken;
}

std::string state_text_head(const State& state) {
  std::string out = "{\"schema\":" + std::to_string(state.schema) + ",\"manifest_generated_at\":";
  json::append_string(out, state.manifest_generated_at);
  // Two objects stay open here, the document and its files map; STATE_TEXT_TAIL closes both.
  out += ",\"files\":{";
  return out;
}

// For "a.bin" with size 2500, mtime 0, flags true and false, not verified, and first false, this
// appends ,"a.bin":{"size":2500,"mtime":0,"done":[true,false],"verified":false}.
void append_state_record(std::string& out, std::string_view path, const FileState& f, bool first) {
  if (!first) out += ',';
  json::append_string(out, path);
  out += ":{\"size\":" + std::to_string(f.size) + ",\"mtime\":" + std::to_string(f.mtime) + ",\"done\":[";
  for (size_t i = 0; i < f.done.size(); ++i) {
    if (i > 0) out += ',';
    out += f.done[i] ? "true" : "false";
  }
  out += "],\"verified\":";
  out += f.verified ? "true" : "false";
  out += '}';
}

std::string serialize_state(const State& state) {
  std::string out = state_text_head(state);
  bool first = true;
  for (const auto& [key, f] : state.files) {
    append_state_record(out, key, f, first);
    first = false;
  }
  out += STATE_TEXT_TAIL;
  return out;
}

std::string state_temp_path(const std::string& path, uint32_t pid, uint64_t n) {
  std::string name = platform::file_name_of(path);
  // Cutting just the name off keeps the trailing separator, and the temporary file lands beside
  // its target, so the rename stays within one folder.
  std::string dir = path.substr(0, path.size() - name.size());
  auto dot = name.find_last_of('.');
  // A name without an extension (or only a leading dot) gets one added.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  // With pid 7 and n 0, "x/progress.json" gives "x/progress.json.7.0" plus the suffix, and so does
  // "x/progress".
  return dir + stem + ".json." + std::to_string(pid) + "." + std::to_string(n) + TEMP_SUFFIX;
}

IoStatus save_state(const State& state, const std::string& path) {
  return save_state_text(serialize_state(state), path);
}

IoStatus save_state_text(std::string_view text, const std::string& path) {
  return save_state_with(path, [&](platform::File& file) { return file.write_all(text.data(), text.size()); });
}

IoStatus save_state_with(const std::string& path, const std::function<IoStatus(platform::File&)>& write) {
  // Shared by all saves in the process. The atomic increment gives simultaneous saves different
  // numbers, and the process id separates them from saves of other running processes.
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1);
  std::string temp = state_temp_path(path, platform::process_id(), n);
  return atomic_save_with(path, temp, write, TempOnRenameFailure::Remove);
}

}  // namespace tavlo
