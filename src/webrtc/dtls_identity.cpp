/*
 * Makes a key, a certificate signed with it and a DTLS context holding both, then keeps the result
 * in a static for the whole process. The first caller of ProcessDtlsIdentity does the work while
 * concurrent callers wait; later ones get a pointer to the same object. A failed step comes back
 * as an error carrying OpenSSL's own text.
 */
#include "webrtc/dtls_identity.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace brindlemo::webrtc {
namespace {

// The ciphers browsers negotiate for data channels, strongest first.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so a later failure
// is not described by a stale entry.
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fmt::format("{}: {}", what, text);
}

Result<DtlsIdentity> MakeIdentity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error(OpenSslError("making the DTLS key"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return Error(OpenSslError("making the DTLS certificate"));
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Valid from a day ago (clock skew) for a month: the certificate lives as
  // long as the process.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("brindlemo"), -1, -1, 0);
  // Issuer equals subject because the certificate is self-signed. Signing comes after all the
  // setters, since the signature covers the fields they fill.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error(OpenSslError("signing the DTLS certificate"));

  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (ctx == nullptr) return Error(OpenSslError("making the DTLS context"));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  // The context takes its own references to the certificate and key, so the smart pointers may
  // release theirs on return.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    SSL_CTX_free(ctx);
    return Error(OpenSslError("setting up the DTLS context"));
  }
  // Each session asks for and checks the peer's certificate itself, against
  // the fingerprint of the peer's description (Connection::MakeDtlsSession).
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_read_ahead(ctx, 1);
  // The context passes to the identity and is not freed afterwards.
  return DtlsIdentity{ctx, CertificateFingerprint(cert.get())};
}

}  // namespace

std::string CertificateFingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest yields an empty string.
  if (X509_digest(cert, EVP_sha256(), digest, &size) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    // Two digits per byte, so 10 becomes 0A; the 32 digest bytes give 95 characters with their 31
    // colons.
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

Result<const DtlsIdentity*> ProcessDtlsIdentity() {
  static std::once_flag once;
  static Result<DtlsIdentity> identity = Error("not made");
  // A failure is kept as well: later calls return the same error without another attempt.
  std::call_once(once, [] { identity = MakeIdentity(); });
  if (!identity.ok()) return identity.error();
  return &*identity;
}

}  // namespace brindlemo::webrtc
