// The publisher's half of release signatures (signature.h): key pairs and signing. Kept out
// of signature.cpp so that a program that only checks signatures links no random source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavlo {

struct KeyPair {
  std::string private_pem;  // SEC1 "EC PRIVATE KEY": keep it off the content server
  std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY": what builds and installs check with
};

// A new P-256 key pair from the system's random source. The error says what failed.
Result<KeyPair, std::string> make_key_pair();

// Why private_pem is not an unencrypted P-256 private key in PEM form, or nothing.
std::optional<std::string> private_key_problem(std::string_view private_pem);

// The DER signature of document's SHA-256 with the private key (signature.h).
Result<std::string, std::string> sign_document(std::string_view private_pem, std::string_view document);

}  // namespace tavlo
