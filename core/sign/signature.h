// Detached release signatures: the publisher signs the exact bytes of a document (the
// manifest, the launcher descriptor) and serves the signature beside it as NAME + ".sig".
// A signature is ECDSA over NIST P-256 of the document's SHA-256, in its DER form (an
// ASN.1 SEQUENCE of r and s): what `openssl dgst -sha256 -sign` writes and `-verify` reads.
// Keys are PEM: the public key as SubjectPublicKeyInfo ("PUBLIC KEY"). All arithmetic is
// mbedTLS's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/util/owned_names.h"

namespace tavlo {

// Passes when public_pem is a P-256 public key in PEM form; else Invalid, saying why.
Status<Error> check_public_key(std::string_view public_pem);

enum class SignatureCheck : uint8_t {
  Good,    // made by the private half of the key over exactly these bytes
  Bad,     // anything else: other bytes, other key, not a DER signature, trailing bytes
  BadKey,  // the public key itself is unusable (check_public_key)
};
SignatureCheck check_signature(std::string_view public_pem, std::string_view document, std::string_view signature);

}  // namespace tavlo
