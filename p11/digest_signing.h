#pragma once

// Signatures made on the token with the plain mechanisms every module offers.

#include <cstdint>
#include <string>
#include <string_view>

#include "p11/token.h"

namespace p11 {

std::string Sha256(std::string_view data);

// The DER signature of a SHA-256 digest with the private key of that CKA_ID
// (the session logged in): ECDSA (CKM_ECDSA, the token's r || s returned as
// the DER ECDSA-Sig-Value) or RSA PKCS#1 v1.5 (CKM_RSA_PKCS over the
// DigestInfo).  kOk, kNoKeyPair, kKeyTypeUnsupported or a driver code.
int32_t SignDigest(const Session& session, const std::string& id, const std::string& digest, std::string* der);

}  // namespace p11
