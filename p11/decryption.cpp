// AsymDec: RSA decryption with the key of the token's encryption
// certificate.

#define UKEY_DRIVER_DECLARATIONS
#include "adapter/driver_interface.h"

#include <openssl/evp.h>

#include "p11/certificates.h"
#include "p11/driver_internal.h"
#include "p11/token.h"
#include "softkey/errors.h"
#include "softkey/text.h"

namespace p11 {
namespace {

using namespace softkey;

// nFlag of AsymDec: the padding the ciphertext was made with.
constexpr int32_t kPaddingPkcs1 = 0;      // PKCS#1 v1.5 (CKM_RSA_PKCS)
constexpr int32_t kPaddingOaepSha1 = 1;   // OAEP, SHA-1 and MGF1 with SHA-1
constexpr int32_t kPaddingOaepSha256 = 2; // OAEP, SHA-256 and MGF1 with SHA-256

// The mechanism of a padding; false for a value that names none.
bool MechanismOf(int32_t padding, CK_RSA_PKCS_OAEP_PARAMS* oaep, CK_MECHANISM* mechanism) {
  switch (padding) {
    case kPaddingPkcs1: *mechanism = CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0}; return true;
    case kPaddingOaepSha1:
      *oaep = CK_RSA_PKCS_OAEP_PARAMS{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
      break;
    case kPaddingOaepSha256:
      *oaep = CK_RSA_PKCS_OAEP_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
      break;
    default: return false;
  }
  *mechanism = CK_MECHANISM{CKM_RSA_PKCS_OAEP, oaep, sizeof *oaep};
  return true;
}

}  // namespace
}  // namespace p11

using namespace p11;

int32_t AsymDec(const char* szSN, int32_t /*nKeyType*/, int32_t nFlag, const char* szSrcData, char* out,
                int32_t* len) {
  return Guarded([&] {
    if (szSrcData == nullptr) return static_cast<int32_t>(kInvalidArgument);
    CK_RSA_PKCS_OAEP_PARAMS oaep{};
    CK_MECHANISM mechanism{};
    if (!MechanismOf(nFlag, &oaep, &mechanism)) return static_cast<int32_t>(kInvalidArgument);
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    std::optional<std::string> ciphertext = Base64Decode(szSrcData);
    if (!ciphertext || ciphertext->empty()) return static_cast<int32_t>(kDataInvalid);
    Token token;
    Session session;
    if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
    KeyCertificate entry;
    if (int32_t code = SelectCertificate(session, kCertEncryption, &entry); code != kOk) return code;
    // Only RSA keys decrypt: an EC key agrees on keys, which AsymDec's form
    // cannot carry.  Refused before the PIN is asked.
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(entry.cert.get())) != EVP_PKEY_RSA) {
      return static_cast<int32_t>(kKeyTypeUnsupported);
    }
    std::string description = "使用UKey " + TokenName(token) + " 解密：\n" + ShownBytes(*ciphertext, true);
    if (int32_t code = LogIn(token, session, description); code != kOk) return code;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_KEY_TYPE keyType = 0;
    if (int32_t code = session.PrivateKey(entry.id, &key, &keyType); code != kOk) return code;
    if (keyType != CKK_RSA) return static_cast<int32_t>(kKeyTypeUnsupported);
    if (CK_RV rv = session.Functions()->C_DecryptInit(session.Handle(), &mechanism, key); rv != CKR_OK) {
      return CodeOf(rv);
    }
    std::string plaintext;
    int32_t code = session.Finish(session.Functions()->C_Decrypt, *ciphertext, &plaintext);
    // Modules answer a ciphertext that does not open with other errors as
    // often as with CKR_ENCRYPTED_DATA_INVALID.
    if (code == kCryptoFailed) code = kDecryptFailed;
    std::string text = code == kOk ? Base64Encode(plaintext) : std::string();
    Wipe(plaintext);
    if (code == kOk) code = WriteText(out, len, text);
    Wipe(text);
    return code;
  });
}
