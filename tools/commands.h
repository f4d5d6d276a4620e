// The subcommands of the tavlo tool. Each one lives in its own file and adds itself to the
// application; when it is chosen on the command line its callback stores the exit code.
#pragma once

#include <CLI/CLI.hpp>

namespace tavlo::cli {

// tavlo inspect FILE: a summary of a manifest.json.gz.
void add_inspect(CLI::App& app, int& exit_code);
// tavlo publish SRC_DIR OUT_DIR ...: a game folder as content (objects + manifest).
void add_publish(CLI::App& app, int& exit_code);
// tavlo launcher EXE OUT_DIR --version X.Y.Z: a downloader build and its launcher.json.
void add_launcher(CLI::App& app, int& exit_code);

// tavlo keygen PRIVATE_KEY PUBLIC_KEY: a release key pair.
void add_keygen(CLI::App& app, int& exit_code);

// tavlo install --base URL DIR / tavlo verify --base URL DIR: bring DIR up to date, or check it.
void add_install(CLI::App& app, int& exit_code);
void add_verify(CLI::App& app, int& exit_code);

}  // namespace tavlo::cli
