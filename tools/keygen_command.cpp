// tavlo keygen PRIVATE_KEY PUBLIC_KEY: a new release key pair (publish/signing.h).
#include <fmt/format.h>

#include <memory>
#include <string>

#include "tools/commands.h"
#include "tools/publish/signing.h"
#include "core/util/text.h"

namespace tavlo::cli {

void add_keygen(CLI::App& app, int& exit_code) {
  auto* sub = app.add_subcommand(
      "keygen", "Make a release key pair (ECDSA P-256, PEM) for signing manifests and launcher descriptors");
  // Parsing fills the pair after this function has returned: the options write into it by
  // reference, and the callback's copy of the pointer keeps it alive as long as the subcommand.
  auto files = std::make_shared<std::pair<std::string, std::string>>();
  sub->add_option("PRIVATE_KEY", files->first, "the private key file to create; keep it off the content server")
      ->required();
  sub->add_option("PUBLIC_KEY", files->second,
                  "the public key file to create: give it to builds (-DCORVANE_RELEASE_KEY) and --release-key")
      ->required();
  // exit_code is captured by reference, so the caller's variable must outlive the parse.
  sub->callback([files, &exit_code] {
    if (auto made = publish::write_key_pair(files->first, files->second); !made) {
      fmt::print(stderr, "tavlo keygen: {}\n", to_terminal_text(made.error().text()));
      // A failure leaves stdout empty; the two paths are printed only once the pair was written.
      exit_code = 1;
      return;
    }
    fmt::print("private key: {}\npublic key: {}\n", to_terminal_text(files->first), to_terminal_text(files->second));
    exit_code = 0;
  });
}

}  // namespace tavlo::cli
