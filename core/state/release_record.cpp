#include "core/state/release_record.h"

#include "core/json/json_reader.h"
#include "core/util/atomic_save.h"
#include "core/util/owned_names.h"

namespace tavlo {

IoResult<std::optional<std::string>> load_release_record(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<std::string>();
    return err(bytes.error());
  }
  json::Reader r(*bytes);
  std::string generated_at;
  bool ok = r.object("struct ReleaseRecord", {{"generated_at", true}}, [&](size_t) {
    return r.string(generated_at);
  }) && r.finish();
  if (!ok) return std::optional<std::string>();
  return std::optional<std::string>(std::move(generated_at));
}

IoStatus save_release_record(const std::string& path, const std::string& generated_at) {
  std::string text = "{\"generated_at\":";
  json::append_string(text, generated_at);
  text += "}\n";
  return atomic_save(path, path + TEMP_SUFFIX, text, TempOnRenameFailure::Remove);
}

}  // namespace tavlo
