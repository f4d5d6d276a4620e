// The startup sequence: everything between the program's start and its end. It is written
// against a small Ui (ui.h: the Win32 windows, a terminal, or a test's scripted face) and a
// config, so the whole sequence runs the same way in every face.
//
// Threads: run() and every Ui call happen on the calling thread (the GUI thread). The
// verification pass and the engine run on threads of their own and reach the Ui only
// through their event channel and EngineControls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/engine/coordinator.h"
#include "core/engine/events.h"
#include "core/engine/verification.h"
#include "core/manifest/manifest.h"
#include "core/net/base_list.h"
#include "core/net/fetcher.h"
#include "core/platform/file_lock.h"
#include "gui/progress_model.h"
#include "gui/progress_window.h"
#include "app/self_update.h"
#include "app/build_config.h"
#include "app/settings.h"
#include "core/state/state.h"
#include "gui/ui.h"
#include "core/util/owned_names.h"

namespace tavlo {

// What the folder picker proposes.
constexpr const char* DEFAULT_INSTALL_DIR = "C:\\Corvane";
constexpr const char* ERROR_BOX_CAPTION = "CorvaneDownloader";

struct RunConfig {
  // The default content base: where the manifest and the launcher descriptor live. May list
  // several bases that serve the same content (mirrors), in order of preference, separated
  // by white space or ";" (split_base_list).
  std::string content_base = DEFAULT_CONTENT_BASE;
  // The program file; absent: the running program's (an OS failure ends run()).
  std::optional<std::string> program_path;
  // The settings file; absent: "tavlo.ini" in the program file's folder.
  std::optional<std::string> settings_path;
  // Settings to use as they are (a terminal tool names the folder and workers itself); the
  // settings file is then neither read nor written, and a folder chosen in the picker is
  // kept in memory only.
  std::optional<Settings> settings;
  // Whether to offer the self-update (a terminal tool is not the program being updated).
  bool self_update = true;
  // The publisher's public release key (PEM): when set, the manifest and the launcher
  // descriptor count only with their signatures, and the folder never goes back to an
  // older signed manifest (release_record.h). "" checks no signatures.
  std::string release_key = RELEASE_KEY;
  // Starts a program without arguments in a working folder ("" = ours) without waiting;
  // null: the platform's process start.
  std::function<IoStatus(const std::string& program, const std::string& working_dir)> start_program;
  // Periods and clocks of the engine and of the verification pass; the defaults are the
  // shipped ones.
  EngineOptions engine;
  VerificationOptions verification;
  // How often run() looks whether a cancelled run's channel has closed, after Retry.
  std::chrono::milliseconds close_poll{20};
};

// Runs the program. Passes when it ends without a word (cancelled picker, closed window, game
// started, self-update done); otherwise the error's message is the text for the startup error
// box. A Quiet error never comes out of it.
Status<Error> run(Ui& ui, const RunConfig& config = {});

// The text of the startup error box (texts::startup_error).
std::string startup_error_text(const Error& error);

// A checked manifest and the content base its files are fetched from.
struct FetchedManifest {
  Manifest manifest;
  std::string content_base;  // the manifest's content_base resolved against the fetcher's base
  // With several bases: the manifest's content_base resolved against each of them, in
  // their order, repeats dropped (an absolute URL gives one); content_base is among them.
  std::vector<std::string> content_bases;
};

// Fetches MANIFEST_FILE from the first of the bases, in list order, whose answer is usable:
// it arrives, decodes and passes the manifest checks; with a release key,
// MANIFEST_FILE + SIGNATURE_SUFFIX comes from the same base and is a signature of the
// manifest's exact bytes, and with release_folder as well the manifest is not older than
// that folder's release record. The base used becomes the list's base. The error's message
// is shown to the user: with one base (or a fault no base is to blame for: an unusable
// release key, an unreadable release record) its own ("Không tải được manifest: ...",
// "Manifest không hợp lệ: ...", "Không tải được chữ ký của manifest: ...", ...), otherwise
// texts::no_usable_manifest with each base and its message.
Result<FetchedManifest, Error> fetch_manifest(BaseList& bases, const std::string& release_key = "",
                                              const std::string& release_folder = "");

// Refuses a manifest older than the one the folder's release record holds (TooOld; no
// record: passes). Reads only.
Status<Error> check_not_older(const Manifest& manifest, const std::string& install_folder);
// Records the manifest as the newest the folder accepted, unless the record holds it already.
Status<Error> record_release(const Manifest& manifest, const std::string& install_folder);

// The paths earlier releases put in install_folder as far as it tells: its release file list
// (release_files.h) and, while the progress file still belongs to another release than
// manifest, that release's paths. Reads only.
Result<std::vector<std::string>, Error> earlier_release_files(const Manifest& manifest,
                                                              const std::string& install_folder);
// Adds manifest to the release file list before anything of it is written (release_cleanup.h
// take_in_release); writes only when the list changes.
Status<Error> take_in_release_files(const Manifest& manifest, const std::string& install_folder);

// What a progress window over install_folder starts with, in the given phase.
ProgressModel progress_model_for(const Manifest& manifest, const std::string& install_folder, Phase phase);

// The first-run path over a folder that holds files but no progress records: a
// verification pass under a progress window turns intact files into progress.
struct AdoptOutcome {
  enum class Kind : uint8_t {
    NotNeeded,   // empty folder, or the state file already lists files
    Adopted,     // state holds what the pass found intact, and the kept slices of changed files (saved)
    Quit,        // the user closed the window during the pass
    ReadFailed,  // the state file exists but cannot be read; error says so
  };
  Kind kind = Kind::NotNeeded;
  State state;
  Error error;
};
AdoptOutcome adopt_existing_install(Ui& ui, const Manifest& manifest, const std::string& install_folder,
                                    const std::string& state_path, const VerificationOptions& options = {});

// Passes when the free space cannot be read or is at least needed; else NoSpace, its message
// with the shortfall (texts::not_enough_space).
Status<Error> check_free_space(const std::string& install_folder, uint64_t needed);

// Starts launch_target ("/"-separated, below install_folder) with the install folder as
// working folder, without waiting for it. start null: the platform's process start.
Status<Error> launch_game(const std::string& install_folder, const std::string& launch_target,
                          const std::function<IoStatus(const std::string&, const std::string&)>& start = nullptr);

// "Thư mục {} đang được một chương trình khác sử dụng. ..." — another process (holder, 0
// when unknown) holds the folder's lock.
std::string folder_in_use_message(const std::string& install_folder, uint32_t holder);

// Takes the one-writer lock of install_folder (LOCK_FILE_NAME in it) into lock, to be kept
// for as long as the caller may write there. When another process holds it, the face may
// show that process (Quiet: the sequence then ends without a word); otherwise InUse with
// folder_in_use_message. A lock file that cannot be made gives "Không tạo được {}: {}".
Status<Error> lock_install_folder(Ui& ui, const std::string& install_folder, platform::FileLock& lock);

// The state file's read error, shown by adoption and by each download pass.
Error state_read_error(const std::string& state_path, const IoError& error);

}  // namespace tavlo
