#include "p11/codes.h"

#include "softkey/errors.h"

namespace p11 {

int32_t CodeOf(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return softkey::kOk;
    case CKR_PIN_INCORRECT: return softkey::kPinIncorrect;
    case CKR_PIN_LOCKED: return softkey::kPinLocked;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_TOKEN_NOT_RECOGNIZED: return softkey::kKeyNotFound;
    case CKR_FUNCTION_CANCELED: return softkey::kPinCancelled;
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_ENCRYPTED_DATA_LEN_RANGE: return softkey::kDecryptFailed;
    default: return softkey::kCryptoFailed;
  }
}

LoginMethod LoginMethodOf(CK_FLAGS tokenFlags) {
  if (tokenFlags & CKF_USER_PIN_LOCKED) return LoginMethod::kLocked;
  if (tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH) return LoginMethod::kPinPad;
  return LoginMethod::kAskPin;
}

int32_t LoginFailureCode(CK_RV rv, CK_FLAGS tokenFlagsAfter) {
  if (rv == CKR_PIN_INCORRECT && (tokenFlagsAfter & CKF_USER_PIN_LOCKED)) return softkey::kPinLocked;
  return CodeOf(rv);
}

}  // namespace p11
