// The launcher self-update: early in every start the program asks the default content
// server whether a newer build of itself exists and, when one does, downloads it, checks
// its hash, swaps it in place of its own program file and starts it. Entirely best-effort:
// every failure leaves the program running its own code, and nothing is shown.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/fetcher.h"
#include "platform/platform.h"
#include "util/result.h"

namespace tavlo {

#ifndef TAVLO_LAUNCHER_VERSION
#define TAVLO_LAUNCHER_VERSION "1.0.0"
#endif

// The version of this program build (CORVANE_VERSION at build time).
constexpr const char* LAUNCHER_VERSION = TAVLO_LAUNCHER_VERSION;
// The launcher descriptor, relative to the default content base.
constexpr const char* LAUNCHER_FILE = "launcher.json";
// Appended to the whole program path (X.exe -> X.exe.new, X.exe.old).
constexpr const char* NEW_BUILD_SUFFIX = ".new";
constexpr const char* OLD_BUILD_SUFFIX = ".old";

// The launcher descriptor's record.
struct Launcher {
  std::string version;  // newest launcher version, read by parse_version
  std::string path;     // object path of the new program file below the default content base
  std::string hash;     // hash text of the new program file
  uint32_t min_manifest_schema = 0;  // carried; nothing here depends on it
  bool operator==(const Launcher&) const = default;
};

// Reads a descriptor with the program's JSON rules; the error is the reader's message.
Result<Launcher, std::string> parse_launcher(std::string_view text);

// (major, minor, patch); missing minor or patch read as 0, a fourth piece and on are
// ignored. Nothing when the text is blank or a taken piece is not an unsigned 32-bit
// decimal (an optional leading "+" allowed, blanks around each piece ignored).
using Version = std::array<uint32_t, 3>;
std::optional<Version> parse_version(std::string_view text);

enum class UpdateOutcome : uint8_t {
  Continue,   // carry on with this build
  Restarted,  // a newer build has been started; end this process quietly
};

// What self_update needs from the running process; tests give their own.
struct SelfUpdateHost {
  // The running program file; an error makes the update step do nothing.
  std::function<IoResult<std::string>()> program_path;
  // Starts a program with no arguments, inheriting the working folder, environment and
  // standard handles, without waiting for it.
  std::function<IoStatus(const std::string& program)> start;
};
// The real process: platform::program_path and platform::start_process.
SelfUpdateHost running_process();

// The whole step against the default fetcher. Never fails: any problem gives Continue.
UpdateOutcome self_update(Fetcher& fetcher, const SelfUpdateHost& host = running_process());

// Puts program path + ".new" in place of the program file, keeping the previous build as
// ".old". Without a staged file: a not-found error "no .new binary staged". When the second
// rename fails the previous build is renamed back.
IoStatus swap_in_new_build(const std::string& program_path);

}  // namespace tavlo
