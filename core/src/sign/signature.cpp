#include "sign/signature.h"

#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <array>

namespace tavlo {

namespace {

// One parsed public key, freed on every path.
class PublicKey {
 public:
  PublicKey() { mbedtls_pk_init(&pk_); }
  ~PublicKey() { mbedtls_pk_free(&pk_); }
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  std::optional<std::string> parse(std::string_view pem) {
    // mbedTLS reads PEM only from a NUL-terminated buffer whose length counts the NUL.
    std::string text(pem);
    if (mbedtls_pk_parse_public_key(&pk_, reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1) != 0)
      return "not a public key in PEM form";
    if (!mbedtls_pk_can_do(&pk_, MBEDTLS_PK_ECDSA) || mbedtls_pk_ec(pk_)->grp.id != MBEDTLS_ECP_DP_SECP256R1)
      return "not a NIST P-256 (prime256v1) key";
    return std::nullopt;
  }
  mbedtls_pk_context* get() { return &pk_; }

 private:
  mbedtls_pk_context pk_;
};

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes) {
  Digest d{};
  (void)mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size(), d.data());
  return d;
}

}  // namespace

std::optional<std::string> public_key_problem(std::string_view public_pem) {
  PublicKey key;
  return key.parse(public_pem);
}

SignatureCheck check_signature(std::string_view public_pem, std::string_view document, std::string_view signature) {
  PublicKey key;
  if (key.parse(public_pem)) return SignatureCheck::BadKey;
  if (signature.empty()) return SignatureCheck::Bad;
  Digest digest = sha256(document);
  int rc = mbedtls_pk_verify(key.get(), MBEDTLS_MD_SHA256, digest.data(), digest.size(),
                             reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  return rc == 0 ? SignatureCheck::Good : SignatureCheck::Bad;
}

}  // namespace tavlo
