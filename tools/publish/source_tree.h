// The files of a game build as they will be published: every regular file below the
// source folder, with its manifest path, the file to read and its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/platform/platform.h"
#include "tools/publish/error.h"

namespace tavlo::publish {

struct SourceFile {
  std::string path;    // manifest path, "/"-separated, relative to the source folder
  std::string source;  // the file to read: below the source folder, symbolic links resolved
  uint64_t size = 0;
  platform::FileInfo seen;  // the source's attributes when listed: size and times
};

// Walks src_dir and returns its files sorted by path (byte order), so that the same tree
// always gives the same list. Symbolic links are followed when their target stays inside
// src_dir; a link that leaves it, a dangling link, a link loop, anything that is neither a
// file nor a folder, a file path that the downloader would refuse (manifest/path_rules.h:
// a name Windows cannot store or that the downloader keeps for itself) and two paths that
// Windows would take for the same one are errors. Empty folders do not appear.
Result<std::vector<SourceFile>, PublishError> scan_source(const std::string& src_dir);

}  // namespace tavlo::publish
