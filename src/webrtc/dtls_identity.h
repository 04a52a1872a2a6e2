#pragma once
// The process's DTLS identity: one self-signed ECDSA P-256 certificate made
// on first use, its SHA-256 fingerprint for our descriptions, and the TLS
// context every connection's DTLS session is made from. Peers are not
// authenticated by a CA: each side checks the other's certificate against
// the fingerprint of the remote description.
//
// Safe from any thread; the identity lives until the process ends.

#include <openssl/ssl.h>

#include <string>

#include "utils/result.h"

namespace brindlemo::webrtc {

struct DtlsIdentity {
  SSL_CTX* context = nullptr;
  // Upper-case hex pairs joined by ':', as descriptions carry it.
  std::string fingerprint;
};

// The identity, made on the first call.
Result<const DtlsIdentity*> ProcessDtlsIdentity();

// The SHA-256 fingerprint of `cert` in the form above.
std::string CertificateFingerprint(X509* cert);

}  // namespace brindlemo::webrtc
