// Release signatures: keys from make_key_pair, documents signed by sign_document and checked
// by check_signature, and the same files read and written by openssl (native builds).
#include "core/sign/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/platform/platform.h"
#include "core/sign/signing.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

const KeyPair& key() {
  static const KeyPair pair = make_key_pair().value();
  return pair;
}
const KeyPair& other_key() {
  static const KeyPair pair = make_key_pair().value();
  return pair;
}

// Why a key check refused, "" when it passed.
std::string refusal(const Status<Error>& checked) { return checked ? std::string() : checked.error().message; }

const std::string DOCUMENT = std::string("{\"version\":\"1.2.3\"}\n") + std::string(1, '\0') + "tail";

TEST(Signature, KeysArePemOfTheirKind) {
  EXPECT_EQ(key().private_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(key().public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_NE(key().public_pem, other_key().public_pem);
  EXPECT_EQ(refusal(check_public_key(key().public_pem)), "");
  EXPECT_EQ(refusal(check_private_key(key().private_pem)), "");
  EXPECT_EQ(refusal(check_public_key(key().private_pem)), "not a public key in PEM form");
  EXPECT_EQ(refusal(check_private_key(key().public_pem)), "not an unencrypted private key in PEM form");
  EXPECT_EQ(refusal(check_public_key("")), "not a public key in PEM form");
}

TEST(Signature, OnlyTheExactBytesUnderTheKeyPass) {
  const std::string sig = sign_document(key().private_pem, DOCUMENT).value();
  const std::string other_sig = sign_document(other_key().private_pem, DOCUMENT).value();
  EXPECT_EQ(check_signature(key().public_pem, DOCUMENT, sig), SignatureCheck::Good);
  EXPECT_EQ(check_signature(key().public_pem, "", sign_document(key().private_pem, "").value()), SignatureCheck::Good);

  std::string one_bit = DOCUMENT;
  one_bit[5] ^= 1;
  std::string flipped_sig = sig;
  flipped_sig[sig.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string public_pem, document, signature;
    SignatureCheck want;
  };
  const Case cases[] = {
      {"one bit of the document", key().public_pem, one_bit, sig, SignatureCheck::Bad},
      {"a byte appended to the document", key().public_pem, DOCUMENT + " ", sig, SignatureCheck::Bad},
      {"the document cut short", key().public_pem, DOCUMENT.substr(0, DOCUMENT.size() - 1), sig, SignatureCheck::Bad},
      {"signed by another key", key().public_pem, DOCUMENT, other_sig, SignatureCheck::Bad},
      {"checked with another key", other_key().public_pem, DOCUMENT, sig, SignatureCheck::Bad},
      {"one bit of the signature", key().public_pem, DOCUMENT, flipped_sig, SignatureCheck::Bad},
      {"a byte after the signature", key().public_pem, DOCUMENT, sig + "x", SignatureCheck::Bad},
      {"the signature cut short", key().public_pem, DOCUMENT, sig.substr(0, sig.size() - 1), SignatureCheck::Bad},
      {"an empty signature", key().public_pem, DOCUMENT, "", SignatureCheck::Bad},
      {"the signature as hex text", key().public_pem, DOCUMENT, std::string(2 * sig.size(), 'a'), SignatureCheck::Bad},
      {"the private key as the release key", key().private_pem, DOCUMENT, sig, SignatureCheck::BadKey},
      {"no release key", "", DOCUMENT, sig, SignatureCheck::BadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_signature(c.public_pem, c.document, c.signature), c.want);
  }
  auto refused = sign_document(key().public_pem, DOCUMENT);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not an unencrypted private key in PEM form");
}

#ifndef _WIN32
// The files are what standard tools read and write: openssl verifies our signature with our
// public key, and we verify openssl's signature made with our private key.
TEST(Signature, OpensslReadsAndWritesTheSameFiles) {
  testing::TempDir dir;
  dir.write("key.pem", key().private_pem);
  dir.write("key.pub", key().public_pem);
  dir.write("doc", DOCUMENT);
  dir.write("doc.sig", sign_document(key().private_pem, DOCUMENT).value());
  auto run = [&](const std::string& args) {
    std::string cmd = "cd '" + dir.path() + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  if (run("version") != 0) GTEST_SKIP() << "no openssl here";
  EXPECT_EQ(run("dgst -sha256 -verify key.pub -signature doc.sig doc"), 0);
  dir.write("doc", DOCUMENT + "!");
  EXPECT_NE(run("dgst -sha256 -verify key.pub -signature doc.sig doc"), 0);

  dir.write("doc", DOCUMENT);
  ASSERT_EQ(run("dgst -sha256 -sign key.pem -out openssl.sig doc"), 0);
  EXPECT_EQ(check_signature(key().public_pem, DOCUMENT, dir.read("openssl.sig")), SignatureCheck::Good);

  // A key on another curve is refused by name.
  ASSERT_EQ(run("ecparam -name secp384r1 -genkey -noout -out p384.pem"), 0);
  ASSERT_EQ(run("ec -in p384.pem -pubout -out p384.pub"), 0);
  EXPECT_EQ(refusal(check_public_key(dir.read("p384.pub"))), "not a NIST P-256 (prime256v1) key");
  EXPECT_EQ(refusal(check_private_key(dir.read("p384.pem"))), "not a NIST P-256 (prime256v1) key");
}
#endif

}  // namespace
}  // namespace tavlo
