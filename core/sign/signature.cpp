/*
 * Checks detached ECDSA signatures, parsing the key first so that an unusable key is told apart
 * from a signature that does not match.
 */
#include "core/sign/signature.h"

#include "core/sign/pk_key.h"

namespace tavlo {

using sign_detail::Digest;
using sign_detail::PkKey;

Status<Error> check_public_key(std::string_view public_pem) {
  PkKey key;
  return key.parse(public_pem, false);
}

SignatureCheck check_signature(std::string_view public_pem, std::string_view document, std::string_view signature) {
  PkKey key;
  if (!key.parse(public_pem, false)) return SignatureCheck::BadKey;
  if (signature.empty()) return SignatureCheck::Bad;
  Digest digest = sign_detail::sha256(document);
  // mbedTLS also returns nonzero when bytes follow a valid signature, so 0 alone counts as Good.
  int rc = mbedtls_pk_verify(key.get(), MBEDTLS_MD_SHA256, digest.data(), digest.size(),
                             reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  return rc == 0 ? SignatureCheck::Good : SignatureCheck::Bad;
}

}  // namespace tavlo
