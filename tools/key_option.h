// The key files named by --sign (a private key) and --release-key (a public key).
#pragma once

#include <optional>
#include <string>

namespace tavlo::cli {

enum class KeyKind { Private, Public };

// Reads and checks the key file when one was named (file not empty) into pem. False, with
// "tavlo COMMAND: message" on stderr, when the file is unusable.
bool read_key_option(const char* command, const std::string& file, KeyKind kind, std::optional<std::string>& pem);

}  // namespace tavlo::cli
