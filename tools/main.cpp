// tavlo: the command-line tool over the same engine as the Windows program.
#include <CLI/CLI.hpp>

#include "tools/commands.h"
#include "gui/console/terminal.h"

int main(int argc, char** argv) {
  // Vietnamese texts and file names reach a Windows console as they are.
  const tavlo::console::Utf8Console utf8;
  CLI::App app{"tavlo: inspect, publish, install and verify Corvane game content"};
  app.require_subcommand(1);
  int exit_code = 0;
  tavlo::cli::add_inspect(app, exit_code);
  tavlo::cli::add_publish(app, exit_code);
  tavlo::cli::add_launcher(app, exit_code);
  tavlo::cli::add_keygen(app, exit_code);
  tavlo::cli::add_install(app, exit_code);
  tavlo::cli::add_verify(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; every usage error with the conventional 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return exit_code;
}
