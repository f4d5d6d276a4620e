/*
 * Picks the reader by key kind and turns its failure into an escaped message and false, leaving
 * pem as it was.
 */
#include "tools/key_option.h"

#include <fmt/format.h>

#include <cstdio>

#include "tools/publish/signing.h"
#include "core/util/text.h"

namespace tavlo::cli {

bool read_key_option(const char* command, const std::string& file, KeyKind kind, std::optional<std::string>& pem) {
  // An option left out succeeds with pem untouched, so callers see an empty pem as "no key".
  if (file.empty()) return true;
  auto key = kind == KeyKind::Private ? publish::read_private_key(file) : publish::read_public_key(file);
  if (!key) {
    fmt::print(stderr, "tavlo {}: {}\n", command, to_terminal_text(key.error().text()));
    return false;
  }
  pem = std::move(key).value();
  return true;
}

}  // namespace tavlo::cli
