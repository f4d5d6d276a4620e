/*
 * Both functions run one sequence that stops at the first error: fill the temporary file, flush,
 * close, rename.
 */
#include "core/util/atomic_save.h"

namespace tavlo {

IoStatus atomic_save(const std::string& path, const std::string& temp_path, std::string_view content,
                     TempOnRenameFailure on_rename_failure) {
  return atomic_save_with(
      path, temp_path, [&](platform::File& file) { return file.write_all(content.data(), content.size()); },
      on_rename_failure);
}

IoStatus atomic_save_with(const std::string& path, const std::string& temp_path,
                          const std::function<IoStatus(platform::File&)>& write,
                          TempOnRenameFailure on_rename_failure) {
  // The File lives only inside this lambda, so every early return destroys it before the removal
  // or rename below.
  auto written = [&]() -> IoStatus {
    auto file = platform::File::open(temp_path, platform::File::Mode::WriteTruncate);
    if (!file) return err(file.error());
    if (auto s = write(*file); !s) return s;
    if (auto s = file->flush(); !s) return s;
    return file->close();
  }();
  // A failed open lands here too, when there may be nothing to remove; the caller still gets the
  // first error.
  if (!written) {
    (void)platform::remove_file(temp_path);
    return written;
  }
  auto renamed = platform::rename_replace(temp_path, path);
  if (!renamed && on_rename_failure == TempOnRenameFailure::Remove) (void)platform::remove_file(temp_path);
  return renamed;
}

}  // namespace tavlo
