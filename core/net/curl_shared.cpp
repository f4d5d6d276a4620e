#include "core/net/curl_shared.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(TAVLO_CURL_OPENSSL)
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#elif defined(TAVLO_CURL_MBEDTLS)
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#endif

#include "core/net/root_certs.h"

namespace tavlo {

namespace {

// The trust anchors parsed once, in the form the TLS library under libcurl takes them.
#if defined(TAVLO_CURL_OPENSSL)
constexpr std::string_view TLS_LIBRARY = "OpenSSL/";
using Anchors = X509_STORE;

Anchors* parse_anchors(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  while (store != nullptr) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  if (store != nullptr && added == 0) {
    X509_STORE_free(store);
    store = nullptr;
  }
  // The flags libcurl gives the store it builds itself, so verification stays the same.
  if (store != nullptr) X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// Called for each new TLS connection once libcurl has set it up: the shared store replaces
// the empty one (the context takes one reference).
CURLcode install_anchors(CURL*, void* ssl_ctx, void* anchors) {
  auto* store = static_cast<X509_STORE*>(anchors);
  if (X509_STORE_up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}
#elif defined(TAVLO_CURL_MBEDTLS)
constexpr std::string_view TLS_LIBRARY = "mbedTLS/";
using Anchors = mbedtls_x509_crt;

Anchors* parse_anchors(const std::string& pem) {
  auto* chain = new mbedtls_x509_crt;
  mbedtls_x509_crt_init(chain);
  // mbedTLS wants the terminating NUL counted in a PEM buffer's length.
  int rc = mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1);
  if (rc < 0 || chain->version == 0) {
    mbedtls_x509_crt_free(chain);
    delete chain;
    return nullptr;
  }
  return chain;
}

// Called for each new TLS connection after libcurl has set its (empty) chain.
CURLcode install_anchors(CURL*, void* config, void* anchors) {
  mbedtls_ssl_conf_ca_chain(static_cast<mbedtls_ssl_config*>(config), static_cast<mbedtls_x509_crt*>(anchors), nullptr);
  return CURLE_OK;
}
#endif

}  // namespace

struct TlsTrust {
  std::string pem;  // the roots as text: what every handle gets when they cannot be shared parsed
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
#if defined(TAVLO_CURL_OPENSSL) || defined(TAVLO_CURL_MBEDTLS)
  Anchors* anchors = nullptr;
#endif

  explicit TlsTrust(std::string roots) : pem(std::move(roots)) {
#if defined(TAVLO_CURL_OPENSSL) || defined(TAVLO_CURL_MBEDTLS)
    // Only when libcurl runs on the very library these anchors are made for.
    const char* tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
    if (tls != nullptr && std::string_view(tls).starts_with(TLS_LIBRARY)) anchors = parse_anchors(pem);
#endif
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<TlsTrust*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<TlsTrust*>(self)->locks[data].unlock(); }
};

TlsTrust* shared_tls_trust() {
  std::string roots = root_certificates();
  // Never destroyed: handles of any thread may use a trust until the process ends. A
  // release build has one list of roots; test builds one more per test CA.
  static std::mutex mutex;
  static auto* trusts = new std::vector<std::unique_ptr<TlsTrust>>();
  std::lock_guard<std::mutex> hold(mutex);
  for (auto& t : *trusts) {
    if (t->pem == roots) return t.get();
  }
  trusts->push_back(std::make_unique<TlsTrust>(std::move(roots)));
  return trusts->back().get();
}

void use_tls_trust(CURL* e, TlsTrust* trust) {
  TlsTrust& s = *trust;
  if (s.share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, s.share);
  // Trust exactly the built-in roots: no CA file or folder of the system, no native store.
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(TAVLO_CURL_OPENSSL) || defined(TAVLO_CURL_MBEDTLS)
  if (s.anchors != nullptr && curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, s.anchors) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, install_anchors) == CURLE_OK) {
    return;
  }
#endif
  curl_blob blob{s.pem.data(), s.pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace tavlo
