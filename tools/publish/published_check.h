// Checks a published folder against its own manifest: every listed object must exist under
// the content folder with the listed size; when launcher.json is present, the program file
// it names must exist with its hash. Hashes of content objects are not recomputed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/manifest/manifest.h"
#include "tools/publish/error.h"
#include "tools/publish/launcher.h"

namespace tavlo::publish {

struct ObjectProblem {
  enum class Kind { Missing, NotAFile, WrongSize, WrongHash, Unreadable };
  Kind kind = Kind::Missing;
  std::string path;  // manifest path
  uint64_t listed = 0;
  uint64_t found = 0;  // WrongSize: the size on disk
  std::string detail;  // Unreadable: the I/O error's text
  std::string text() const;
};

struct LauncherCheck {
  std::optional<LauncherDescriptor> descriptor;  // absent when launcher.json does not read
  std::string problem;                           // empty when the program file is in place
};

struct PublishedCheck {
  Manifest manifest;
  std::string content_dir;
  bool content_dir_exists = false;  // external content bases may have been uploaded elsewhere
  uint64_t objects_checked = 0;
  std::vector<ObjectProblem> problems;
  std::optional<LauncherCheck> launcher;  // present when OUT_DIR holds launcher.json
};

// The error is a full message: an unreadable or invalid manifest.json.gz.
Result<PublishedCheck, PublishError> check_published(const std::string& out_dir);

}  // namespace tavlo::publish
