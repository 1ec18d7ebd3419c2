#pragma once

// The certificates of a token that belong to a key on it, and their types.

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ossl/unique_ptr.h"
#include "p11/token.h"

namespace p11 {

// certType: a signing or an encryption certificate.
inline constexpr int32_t kCertSign = 1;
inline constexpr int32_t kCertEncryption = 2;

struct KeyCertificate {
  std::string id;  // CKA_ID, shared by the certificate and its key
  int32_t certType = kCertSign;
  std::string der;
  ossl::UniquePtr<X509> cert;
};

// Every certificate on the session's token whose CKA_ID is also a key's (a
// private key, or the public key of a pair whose private key only a logged-in
// session sees), ordered by CKA_ID.
std::vector<KeyCertificate> KeyCertificates(const Session& session);

// The certificate of that type (the first by CKA_ID): kOk, or kNoCert.
int32_t SelectCertificate(const Session& session, int32_t certType, KeyCertificate* selected);

}  // namespace p11
