// Every file, folder and object name the program owns: in an install folder, beside its
// program file, below a content base on the server and in a publisher's output folder.
// Each is defined here once; what refuses or recognises them (the path rules, the release
// cleanup, the publisher) reads them from here.
#pragma once

namespace tavlo {

// In the install folder. A manifest may not name these (path_rules.h says how).

// The progress state file; its temporary copies are "tavlo-state.json.{pid}.{n}.tmp".
constexpr const char* STATE_FILE_NAME = "tavlo-state.json";
// The lock file: whoever holds its lock is the folder's one writer.
constexpr const char* LOCK_FILE_NAME = "tavlo.lock";
// The release record: the generated_at of the newest signed manifest the folder accepted.
constexpr const char* RELEASE_RECORD_FILE_NAME = "tavlo-release.json";
// The release file list: the paths releases put there, which a later release may remove.
constexpr const char* RELEASE_FILES_FILE_NAME = "tavlo-release.files.json";
// Appended to a file's path while it is fetched, copied or rebuilt whole before a rename puts
// it in place, so that a file cut short never counts as installed.
constexpr const char* STAGING_SUFFIX = ".tavlo-part";
// Appended to a path for the temporary file that an atomic save renames over it.
constexpr const char* TEMP_SUFFIX = ".tmp";

// Beside the program file.

// The settings: install folder, download workers, speed cap.
constexpr const char* SETTINGS_FILE = "tavlo.ini";
// Appended to the whole program path (X.exe -> X.exe.new): the new build, downloaded.
constexpr const char* NEW_BUILD_SUFFIX = ".new";
// Appended to the whole program path (X.exe -> X.exe.old): the build it replaced.
constexpr const char* OLD_BUILD_SUFFIX = ".old";

// Below a content base on the server, as the publisher writes them.

// The manifest object, relative to the content base.
constexpr const char* MANIFEST_FILE = "manifest.json.gz";
// The launcher descriptor, relative to the default content base.
constexpr const char* LAUNCHER_FILE = "launcher.json";
// Appended to a document's object name to name its detached signature.
constexpr const char* SIGNATURE_SUFFIX = ".sig";
// The folder of the block sums side objects, each named by a hash's 64 hexadecimal digits.
constexpr const char* BLOCK_SUMS_FOLDER = ".tavlo-blocks";
// The folder of the packed forms, each named by its head's hash's 64 hexadecimal digits.
constexpr const char* PACKED_FOLDER = ".tavlo-packed";

// In a publisher's output folder.

// The content folder when the content base is an absolute path or URL.
constexpr const char* EXTERNAL_CONTENT_DIR = "content";
// A staging folder's name: this prefix and the publishing process's id.
constexpr const char* PUBLISH_STAGING_PREFIX = ".tavlo-publish-";
// The lock file inside a staging folder, held while its publish runs.
constexpr const char* PUBLISH_LOCK_FILE_NAME = "lock";

}  // namespace tavlo
