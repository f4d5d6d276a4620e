// The publisher's half of release signatures (signature.h): key pairs and signing. Kept out
// of signature.cpp so that a program that only checks signatures links no random source.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace tavlo {

struct KeyPair {
  std::string private_pem;  // SEC1 "EC PRIVATE KEY": keep it off the content server
  std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY": what builds and installs check with
};

// A new P-256 key pair from the system's random source. The error says what failed: Io for
// the random source, Internal for the key's making.
Result<KeyPair, Error> make_key_pair();

// Passes when private_pem is an unencrypted P-256 private key in PEM form; else Invalid, saying why.
Status<Error> check_private_key(std::string_view private_pem);

// The DER signature of document's SHA-256 with the private key (signature.h); Invalid when
// private_pem is not one (check_private_key).
Result<std::string, Error> sign_document(std::string_view private_pem, std::string_view document);

}  // namespace tavlo
