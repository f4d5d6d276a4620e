// The one routine that replaces a file so that readers see either the old or the new
// content, never a part: write a temporary file, flush it to disk, rename it over the target.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/platform/platform.h"

namespace tavlo {

enum class TempOnRenameFailure { Keep, Remove };

// Creates (or empties) temp_path, writes content, flushes it to disk, closes it and renames
// it over path. A failure before the rename removes the temporary file (ignoring a failure
// to remove it) and returns that error; a failed rename returns its error and keeps or
// removes the temporary file as asked.
IoStatus atomic_save(const std::string& path, const std::string& temp_path, std::string_view content,
                     TempOnRenameFailure on_rename_failure);
// The same with the content written by write, in as many pieces as it likes, into the open
// temporary file; a failure it returns counts as a failure to write.
IoStatus atomic_save_with(const std::string& path, const std::string& temp_path,
                          const std::function<IoStatus(platform::File&)>& write, TempOnRenameFailure on_rename_failure);

}  // namespace tavlo
