#include "app/verify.h"

#include "core/engine/release_cleanup.h"
#include "core/net/base_list.h"
#include "core/net/url.h"
#include "app/run.h"
#include "app/texts.h"
#include "core/platform/platform.h"
#include "core/util/text.h"

namespace tavlo {

Result<VerifyReport, Error> verify_folder(Ui& ui, const std::string& content_base, const std::string& install_folder,
                                          const VerificationOptions& options, const std::string& release_key) {
  // Nobody may write while the files are checked. A folder that does not exist has no
  // writer and nothing to lock: every file is then simply missing.
  platform::FileLock lock;
  if (platform::file_info(install_folder)) {
    if (auto locked = lock_install_folder(ui, install_folder, lock); !locked) {
      // The face showed the holder: the report still says the folder is in use.
      if (locked.error().kind == ErrorKind::Quiet) return err(texts::folder_in_use(to_display_text(install_folder), 0));
      return err(std::move(locked).error());
    }
  }
  BaseList fetcher(split_base_list(content_base), {}, [&ui] { return ui.stop_requested(); });
  auto fetched = fetch_manifest(fetcher, release_key, install_folder);
  VerifyReport report;
  if (ui.stop_requested()) {
    report.cancelled = true;
    return report;
  }
  if (!fetched) return err(std::move(fetched).error());
  const Manifest& manifest = fetched->manifest;

  report.files = static_cast<uint32_t>(manifest.files.size());
  // Written on the pass's thread, read only after it has been joined.
  std::vector<std::pair<std::string, FileCheck>> problems;
  VerificationPass pass =
      start_verification(manifest, install_folder, options, [&problems](const FileEntry& entry, FileCheck c) {
        if (c != FileCheck::Intact) problems.emplace_back(entry.path, c);
      });
  (void)ui.run_progress_window(progress_model_for(manifest, install_folder, Phase::Verifying), pass.events,
                               pass.controls, false);
  // A cancelled pass stops before its next file or read; it is waited for all the same, so
  // that the report is complete and nothing outlives this call.
  auto joined = pass.join();
  if (!joined) return err(texts::internal(joined.error()));
  report.problems = std::move(problems);
  report.cancelled = pass.controls.is_cancelled();
  if (auto earlier = earlier_release_files(manifest, install_folder)) {
    for (std::string& path : dropped_paths(*earlier, manifest))
      if (standing_of(install_folder, path) == Standing::File) report.left_over.push_back(std::move(path));
  }
  return report;
}

const char* file_check_name(FileCheck c) {
  switch (c) {
    case FileCheck::Intact: return "intact";
    case FileCheck::Missing: return "missing";
    case FileCheck::Wrong: return "wrong";
    case FileCheck::Unreadable: return "unreadable";
    case FileCheck::Cancelled: return "cancelled";
    case FileCheck::NotAFile: return "not a regular file";
  }
  return "?";
}

}  // namespace tavlo
