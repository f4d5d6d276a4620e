// tavlo launcher EXE OUT_DIR --version X.Y.Z: publishes a build of the downloader for the
// copies already installed to update themselves to (publish/launcher.h).
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "tools/commands.h"
#include "tools/key_option.h"
#include "tools/publish/launcher.h"
#include "core/sign/signature.h"
#include "core/util/text.h"

namespace tavlo::cli {

namespace {

// The command line as parsed; add_launcher binds the options to these fields, and run_launcher
// reads them once parsing is done.
struct LauncherArgs {
  std::string exe;
  std::string out;
  std::string version;
  bool no_version_check = false;
  std::string sign_key_file;
};

int run_launcher(const LauncherArgs& args) {
  // Stays empty without --sign. A named key that cannot be used ends the command here, before
  // publish_launcher is called, rather than publishing unsigned.
  std::optional<std::string> sign_key;
  if (!read_key_option("launcher", args.sign_key_file, KeyKind::Private, sign_key)) return 1;
  // The flag is negated on the way in: by default no_version_check is false, so the check is asked
  // for with true.
  auto report = publish::publish_launcher(args.exe, args.out, args.version, !args.no_version_check, sign_key);
  if (!report) {
    fmt::print(stderr, "tavlo launcher: {}\n", to_terminal_text(report.error().text()));
    return 1;
  }
  // Warnings go to stderr and leave the exit code at 0, so stdout holds just the "name: value"
  // lines.
  for (const std::string& w : report->warnings)
    fmt::print(stderr, "tavlo launcher: warning: {}\n", to_terminal_text(w));
  fmt::print("program: {}\n", to_terminal_text(report->program_file));
  fmt::print("descriptor: {}\n", to_terminal_text(report->descriptor_file));
  fmt::print("version: {}\n", to_terminal_text(report->descriptor.version));
  fmt::print("path: {}\n", to_terminal_text(report->descriptor.path));
  fmt::print("hash: {}\n", report->descriptor.hash);
  // The signature's name is built from the descriptor's path plus the suffix, and the line appears
  // only when a key was read.
  if (sign_key) fmt::print("signature: {}{}\n", to_terminal_text(report->descriptor_file), SIGNATURE_SUFFIX);
  return 0;
}

}  // namespace

void add_launcher(CLI::App& app, int& exit_code) {
  auto* sub = app.add_subcommand("launcher", "Publish a build of the downloader and its launcher.json");
  // Shared with the callback, since the options fill it during parsing, when this function's own
  // pointer is gone.
  auto args = std::make_shared<LauncherArgs>();
  sub->add_option("EXE", args->exe, "the program file (CorvaneDownloader.exe)")->required();
  sub->add_option("OUT_DIR", args->out, "the folder served as the default content base")->required();
  sub->add_option("--version", args->version, "the build's version, X.Y.Z")->required();
  sub->add_flag("--no-version-check", args->no_version_check,
                "publish even when the version text does not occur in EXE (a build that reports a lower version "
                "updates itself again at every start)");
  sub->add_option("--sign", args->sign_key_file, "private release key (tavlo keygen): also write launcher.json.sig");
  // Runs after the subcommand's options are parsed, so run_launcher sees the required values
  // filled in.
  sub->callback([args, &exit_code] { exit_code = run_launcher(*args); });
}

}  // namespace tavlo::cli
