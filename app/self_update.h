// The launcher self-update: early in every start the program asks the default content
// server whether a newer build of itself exists and, when one does, downloads it, checks
// its hash, swaps it in place of its own program file and starts it. Entirely best-effort:
// every failure leaves the program running its own code, and nothing is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/base/result.h"
#include "app/build_config.h"
#include "core/launcher/launcher_descriptor.h"
#include "core/net/base_list.h"
#include "core/net/fetcher.h"
#include "core/platform/platform.h"
#include "core/util/owned_names.h"

namespace tavlo {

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
// With a release key (PEM, signature.h) the descriptor counts only when LAUNCHER_FILE +
// SIGNATURE_SUFFIX, fetched beside it, is its signature by that key; else the step is
// skipped.
UpdateOutcome self_update(Fetcher& fetcher, const SelfUpdateHost& host = running_process(),
                          const std::string& release_key = RELEASE_KEY);
// The same against the first of the default bases, in list order, whose descriptor is
// usable (it arrives, decodes and, with a release key, its signature checks); the program
// file then comes from that base.
UpdateOutcome self_update(BaseList& bases, const SelfUpdateHost& host = running_process(),
                          const std::string& release_key = RELEASE_KEY);

// Puts program path + ".new" in place of the program file, keeping the previous build as
// ".old". Without a staged file: a not-found error "no .new binary staged". When the second
// rename fails the previous build is renamed back.
IoStatus swap_in_new_build(const std::string& program_path);

}  // namespace tavlo
