// Release signatures on the publishing side (sign/signature.h holds the format): key files,
// `tavlo keygen`, and the NAME.sig written beside a served document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "tools/publish/error.h"

namespace tavlo::publish {

// Writes a new key pair: the private key readable by its owner alone, the public key for
// builds (CORVANE_RELEASE_KEY) and installs (--release-key). Refuses to replace either file.
Status<PublishError> write_key_pair(const std::string& private_file, const std::string& public_file);

// The PEM text of a key file, checked to be a P-256 key of that kind. The error names the file.
Result<std::string, PublishError> read_private_key(const std::string& path);
Result<std::string, PublishError> read_public_key(const std::string& path);

// The signature of document (the exact bytes of document_file) with private_pem.
Result<std::string, PublishError> sign_bytes(std::string_view document, const std::string& private_pem);
// Replaces document_file + SIGNATURE_SUFFIX with signature; with no signature, removes a
// signature file left by an earlier signed publish, which can only be wrong for the new document.
Status<PublishError> place_signature(const std::string& document_file, const std::optional<std::string>& signature);

// Passes when document_file + SIGNATURE_SUFFIX is a good signature of document_file by
// public_pem; else why not: missing or unreadable (Io), wrong (Invalid), an unusable key
// (Invalid).
Status<Error> check_signature_file(const std::string& document_file, const std::string& public_pem);

}  // namespace tavlo::publish
