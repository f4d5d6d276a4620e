// The names a manifest may give its files beyond staying inside the install folder: names
// that Windows stores as written, that the downloader does not use for its own files, and
// that no two entries share once Windows has compared them regardless of letter case.
// validate_manifest applies these rules; the publisher refuses source files by them, with
// the same words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/manifest/manifest.h"

namespace tavlo {

// Passes when Windows would store one file or folder name as written; else Invalid, saying
// why. Refused: empty, "." and ".."; invalid UTF-8; control characters (C0 and DEL);
// < > : " / \ | ? *; a trailing dot or space (Windows drops them); the reserved device
// names CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with a superscript 1, 2 or 3), CONIN$ and
// CONOUT$, in any case, also with an extension such as "nul.txt". The message is written to
// follow the name: "is a reserved Windows device name".
Status<Error> check_windows_name(std::string_view name);

// Letter case folding as Windows applies it when it compares names: every letter to its
// simple upper case form, in every script of the Basic Multilingual Plane (Windows folds
// UTF-16 units, so letters beyond it stay as they are). ASCII, Latin-1 and Latin Extended-A
// fold as Windows does ("ı", "ſ" and "µ" stay); above them Unicode's pairs are used (where a
// Windows version folds fewer, names it keeps apart count as one). Invalid UTF-8 is kept as
// it is. "ß" stays "ß": it has no one-letter upper case. A few letters change their length
// in bytes ("ɐ" to "Ɐ").
std::string fold_name_case(std::string_view text);

// The checks validate_manifest makes on one entry path: UnsafePath (path_stays_inside);
// then, segment by segment, UnstorableName (check_windows_name) or ReservedName (a first
// segment beginning with "tavlo-state." or "tavlo-release.", which covers the progress
// file, the release record and their temporary copies; a first segment LOCK_FILE_NAME; any
// segment ending in STAGING_SUFFIX; all regardless of case). The message
// quotes the refused name and says why.
std::optional<ManifestError> entry_path_error(std::string_view path);
// The same checks for launch_target, reported with the *LaunchTarget kinds.
std::optional<ManifestError> launch_target_error(std::string_view path);

// Two of the paths that Windows would keep in one place: PathClash when their non-empty
// segments are equal after fold_name_case ("a//b" and "A/b/"), else FolderClash when the
// segments of path are the first segments of other_path, so that one name would have to be
// a file and a folder. Of several, the one whose other_path comes first in the list, and
// for that one the first path. Sorts hashes of the folded paths: O(n log n) for n paths.
std::optional<ManifestError> path_clash(const std::vector<std::string_view>& paths);

}  // namespace tavlo
