#pragma once

// What a token's answers and flags mean to the driver: the result code of a
// PKCS#11 return value, and how the user logs in to a token.  No module is
// called here.

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace p11 {

// A driver code for a PKCS#11 return value (kOk for CKR_OK): a removed
// token kKeyNotFound, a wrong PIN kPinIncorrect, a locked one kPinLocked, a
// ciphertext the key does not take kDecryptFailed, anything else
// kCryptoFailed.
int32_t CodeOf(CK_RV rv);

// How a login goes on a token with these CK_TOKEN_INFO flags.
enum class LoginMethod {
  kLocked,  // CKF_USER_PIN_LOCKED: nothing is asked, the call answers kPinLocked
  kPinPad,  // CKF_PROTECTED_AUTHENTICATION_PATH: an approval, then C_Login with no PIN
  kAskPin,  // the PIN is asked, then C_Login with it
};
LoginMethod LoginMethodOf(CK_FLAGS tokenFlags);

// The code of a C_Login that answered rv (not CKR_OK), the token's flags
// read after it: a wrong PIN that used the last try answers kPinLocked.
int32_t LoginFailureCode(CK_RV rv, CK_FLAGS tokenFlagsAfter);

}  // namespace p11
