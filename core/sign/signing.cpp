/*
 * Makes P-256 key pairs and signs documents with them. Both operations need random numbers, so
 * each call seeds a generator of its own and gives up with an Io error when that fails; no state
 * is kept between calls. Keys travel as PEM text: signing parses the private key anew for each
 * document, then signs the document's SHA-256.
 */
#include "core/sign/signing.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>

#include <array>
#include <optional>
#include <vector>

#include "core/sign/pk_key.h"

namespace tavlo {

namespace {

using sign_detail::PkKey;

// The system's random source feeding a CTR-DRBG, freed on every path.
class Random {
 public:
  // Both contexts are initialised before anything can fail, so the destructor may free them even
  // when seed() failed or was not called.
  Random() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
  }
  // Once seeded, drbg_ refers to entropy_, so it is freed first. The same reference is why the
  // class cannot be copied.
  ~Random() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  bool seed() {
    static constexpr unsigned char personal[] = "tavlo release key";
    // The - 1 leaves out the literal's terminating NUL.
    return mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, personal, sizeof personal - 1) == 0;
  }
  mbedtls_ctr_drbg_context* get() { return &drbg_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
};

// PEM output of one of mbedTLS's writers, which fill a buffer with NUL-terminated text.
template <class Write>
std::optional<std::string> write_pem(Write write) {
  std::vector<unsigned char> buf(4096);
  // The writers return 0 rather than a length, so the text's end is found by its NUL. A buffer
  // that is too small makes them fail, which gives nullopt.
  if (write(buf.data(), buf.size()) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buf.data()));
}

}  // namespace

Result<KeyPair, Error> make_key_pair() {
  Random random;
  if (!random.seed()) return err(Error::io("the system's random source failed"));
  PkKey key;
  // The order matters: mbedtls_pk_setup allocates the EC key that mbedtls_pk_ec then hands to the
  // generator, and || stops before that when the setup fails.
  if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.get()), mbedtls_ctr_drbg_random, random.get()) !=
          0)
    return err(Error::internal("making the key failed"));
  auto private_pem = write_pem([&](unsigned char* b, size_t n) { return mbedtls_pk_write_key_pem(key.get(), b, n); });
  auto public_pem = write_pem([&](unsigned char* b, size_t n) { return mbedtls_pk_write_pubkey_pem(key.get(), b, n); });
  if (!private_pem || !public_pem) return err(Error::internal("writing the key as PEM failed"));
  return KeyPair{std::move(*private_pem), std::move(*public_pem)};
}

Status<Error> check_private_key(std::string_view private_pem) {
  PkKey key;
  return key.parse(private_pem, true);
}

Result<std::string, Error> sign_document(std::string_view private_pem, std::string_view document) {
  PkKey key;
  if (auto parsed = key.parse(private_pem, true); !parsed) return err(std::move(parsed).error());
  const sign_detail::Digest digest = sign_detail::sha256(document);
  Random random;  // blinding of the deterministic (RFC 6979) signature
  if (!random.seed()) return err(Error::io("the system's random source failed"));
  std::array<unsigned char, MBEDTLS_PK_SIGNATURE_MAX_SIZE> sig{};
  size_t length = 0;
  if (mbedtls_pk_sign(key.get(), MBEDTLS_MD_SHA256, digest.data(), digest.size(), sig.data(), &length,
                      mbedtls_ctr_drbg_random, random.get()) != 0)
    return err(Error::internal("signing failed"));
  // A DER signature varies in length, so just the bytes reported in length are returned, not the
  // whole buffer.
  return std::string(reinterpret_cast<const char*>(sig.data()), length);
}

}  // namespace tavlo
