#include "core/state/release_files.h"

#include <algorithm>

#include "core/json/json_reader.h"
#include "core/state/state.h"
#include "core/util/atomic_save.h"
#include "core/util/owned_names.h"

namespace tavlo {

namespace {
constexpr uint32_t RELEASE_FILES_SCHEMA = 1;

void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}
}  // namespace

IoResult<std::vector<std::string>> load_release_files(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::vector<std::string>();
    return err(bytes.error());
  }
  json::Reader r(*bytes);
  // Counted first, so that the list takes exactly its room (it can hold every path of a
  // large release). A document that does not read is refused by the full read below.
  size_t count = 0;
  const bool counted = r.object("struct ReleaseFiles", {{"files", false}}, [&](size_t) {
    if (!r.next_is_array()) return r.skip();
    return r.array([&] {
      ++count;
      return r.skip();
    });
  });
  if (!counted) return std::vector<std::string>();
  r.rewind();
  uint32_t schema = 0;
  std::vector<std::string> paths;
  paths.reserve(count);
  bool ok = r.object("struct ReleaseFiles", {{"schema", true}, {"files", true}}, [&](size_t i) {
    if (i == 0) return r.u32(schema);
    return r.array([&] { return r.string(paths.emplace_back()); });
  }) && r.finish();
  if (!ok || schema != RELEASE_FILES_SCHEMA) return std::vector<std::string>();
  sort_unique(paths);
  return paths;
}

IoStatus save_release_files(const std::string& path, const std::vector<std::string>& paths) {
  std::string text = "{\"schema\":" + std::to_string(RELEASE_FILES_SCHEMA) + ",\"files\":[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += ',';
    json::append_string(text, paths[i]);
  }
  text += "]}\n";
  return atomic_save(path, path + TEMP_SUFFIX, text, TempOnRenameFailure::Remove);
}

StatePaths paths_of_state_file(const std::string& state_path) {
  StatePaths out;
  auto bytes = platform::read_file(state_path);
  if (!bytes) return out;
  auto parsed = parse_state(*bytes);
  if (!parsed || parsed->schema != STATE_SCHEMA) return out;
  out.generated_at = std::move(parsed->manifest_generated_at);
  out.paths.reserve(parsed->files.size());
  for (auto& [key, file] : parsed->files) out.paths.push_back(key);
  return out;
}

}  // namespace tavlo
