#include "p11/digest_signing.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "ossl/unique_ptr.h"
#include "p11/codes.h"
#include "softkey/errors.h"

namespace p11 {
namespace {

using namespace softkey;

// ECDSA's r || s as the DER ECDSA-Sig-Value.
std::string EcdsaSigValue(const std::string& raw) {
  if (raw.empty() || raw.size() % 2 != 0) return std::string();
  size_t half = raw.size() / 2;
  auto bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ossl::UniquePtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::string();
  }
  int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::string();
  std::string der(static_cast<size_t>(size), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &cursor);
  return der;
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), size);
}

int32_t SignDigest(const Session& session, const std::string& id, const std::string& digest, std::string* der) {
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_KEY_TYPE keyType = 0;
  if (int32_t code = session.PrivateKey(id, &key, &keyType); code != kOk) return code;
  std::string input;
  CK_MECHANISM mechanism{};
  if (keyType == CKK_EC) {
    mechanism.mechanism = CKM_ECDSA;
    input = digest;
  } else if (keyType == CKK_RSA) {
    static constexpr unsigned char kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    mechanism.mechanism = CKM_RSA_PKCS;
    input = std::string(reinterpret_cast<const char*>(kSha256DigestInfo), sizeof kSha256DigestInfo) + digest;
  } else {
    return kKeyTypeUnsupported;
  }
  if (CK_RV rv = session.Functions()->C_SignInit(session.Handle(), &mechanism, key); rv != CKR_OK) return CodeOf(rv);
  std::string signature;
  if (int32_t code = session.Finish(session.Functions()->C_Sign, input, &signature); code != kOk) return code;
  *der = keyType == CKK_EC ? EcdsaSigValue(signature) : signature;
  return der->empty() ? kCryptoFailed : kOk;
}

}  // namespace p11
