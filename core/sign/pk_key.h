// Inside sign/: one mbedTLS key read from PEM and held to P-256 ECDSA, and SHA-256, shared by
// the checking (signature.cpp) and the signing (signing.cpp) halves.
#pragma once

#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <array>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace tavlo::sign_detail {

class PkKey {
 public:
  PkKey() { mbedtls_pk_init(&pk_); }
  ~PkKey() { mbedtls_pk_free(&pk_); }
  PkKey(const PkKey&) = delete;
  PkKey& operator=(const PkKey&) = delete;

  // Loads pem when it is a P-256 key of the asked kind; else Invalid, saying why.
  Status<Error> parse(std::string_view pem, bool private_key) {
    // mbedTLS reads PEM only from a NUL-terminated buffer whose length counts the NUL.
    std::string text(pem);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
    int rc = private_key ? mbedtls_pk_parse_key(&pk_, bytes, text.size() + 1, nullptr, 0)
                         : mbedtls_pk_parse_public_key(&pk_, bytes, text.size() + 1);
    if (rc != 0)
      return err(
          Error::invalid(private_key ? "not an unencrypted private key in PEM form" : "not a public key in PEM form"));
    if (!mbedtls_pk_can_do(&pk_, MBEDTLS_PK_ECDSA) || mbedtls_pk_ec(pk_)->grp.id != MBEDTLS_ECP_DP_SECP256R1)
      return err(Error::invalid("not a NIST P-256 (prime256v1) key"));
    return {};
  }
  mbedtls_pk_context* get() { return &pk_; }

 private:
  mbedtls_pk_context pk_;
};

using Digest = std::array<unsigned char, 32>;

inline Digest sha256(std::string_view bytes) {
  Digest d{};
  (void)mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size(), d.data());
  return d;
}

}  // namespace tavlo::sign_detail
