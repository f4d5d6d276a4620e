// The sequence of `tavlo verify`: the manifest of a content base, fetched and checked as
// the startup sequence does it, then one verification pass over the install folder under a
// progress window of the given face. Nothing in the folder is changed or created.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/engine/verification.h"
#include "gui/ui.h"

namespace tavlo {

struct VerifyReport {
  uint32_t files = 0;                                       // manifest entries
  std::vector<std::pair<std::string, FileCheck>> problems;  // every entry not intact, in manifest order
  bool cancelled = false;                                   // the window was closed before the pass ended
  // Files an earlier release put there that this one no longer lists, still in the folder:
  // an install removes them once it completes. They do not count against all_in_place.
  std::vector<std::string> left_over;
  // True only when every file was checked and found intact (InstallOnce files: present).
  bool all_in_place() const { return !cancelled && problems.empty(); }
};

// Checks install_folder against the manifest at content_base (a base list: the first base
// that answers). With a release key the manifest must be signed by it and not older than the
// folder's release record. An error's message is a Vietnamese text: the lock's and the
// manifest's messages of run() (a folder in use always says so), or the internal error text
// when the pass failed. It is never Quiet.
Result<VerifyReport, Error> verify_folder(Ui& ui, const std::string& content_base, const std::string& install_folder,
                                          const VerificationOptions& options = {}, const std::string& release_key = "");

// The English name of a check result ("intact", "missing", "wrong", "unreadable", "cancelled").
const char* file_check_name(FileCheck c);

}  // namespace tavlo
