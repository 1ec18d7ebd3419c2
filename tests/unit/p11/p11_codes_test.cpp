// What the PKCS#11 driver makes of a token's answers and flags, for states
// SoftHSM2 cannot show: a locked PIN (SoftHSM2 counts no tries), a PIN pad,
// a token removed during a call.

#include <gtest/gtest.h>

#include "p11/codes.h"
#include "softkey/errors.h"

namespace {

using p11::LoginMethod;
using namespace softkey;

TEST(P11Codes, ReturnValuesMapToTheDriversCodes) {
  const struct {
    CK_RV rv;
    int32_t code;
  } rows[] = {
      {CKR_OK, kOk},
      {CKR_PIN_INCORRECT, kPinIncorrect},
      {CKR_PIN_LOCKED, kPinLocked},
      {CKR_DEVICE_REMOVED, kKeyNotFound},
      {CKR_TOKEN_NOT_PRESENT, kKeyNotFound},
      {CKR_SESSION_HANDLE_INVALID, kKeyNotFound},
      {CKR_SESSION_CLOSED, kKeyNotFound},
      {CKR_SLOT_ID_INVALID, kKeyNotFound},
      {CKR_FUNCTION_CANCELED, kPinCancelled},
      {CKR_ENCRYPTED_DATA_INVALID, kDecryptFailed},
      {CKR_ENCRYPTED_DATA_LEN_RANGE, kDecryptFailed},
      {CKR_MECHANISM_INVALID, kCryptoFailed},
      {CKR_GENERAL_ERROR, kCryptoFailed},
  };
  for (const auto& row : rows) EXPECT_EQ(p11::CodeOf(row.rv), row.code) << std::hex << row.rv;
}

TEST(P11Codes, TheTokensFlagsDecideHowTheUserLogsIn) {
  const struct {
    CK_FLAGS flags;
    LoginMethod method;
  } rows[] = {
      {CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED, LoginMethod::kAskPin},
      {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, LoginMethod::kAskPin},
      {CKF_PROTECTED_AUTHENTICATION_PATH, LoginMethod::kPinPad},
      {CKF_USER_PIN_LOCKED, LoginMethod::kLocked},
      // A locked PIN is locked on a PIN pad too: nothing is asked.
      {CKF_USER_PIN_LOCKED | CKF_PROTECTED_AUTHENTICATION_PATH, LoginMethod::kLocked},
  };
  for (const auto& row : rows) EXPECT_EQ(p11::LoginMethodOf(row.flags), row.method) << std::hex << row.flags;
}

TEST(P11Codes, AWrongPinThatUsedTheLastTryIsALockedPin) {
  const struct {
    CK_RV rv;
    CK_FLAGS flagsAfter;
    int32_t code;
  } rows[] = {
      {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, kPinIncorrect},
      {CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED, kPinLocked},
      {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, kPinLocked},
      {CKR_PIN_LOCKED, 0, kPinLocked},
      {CKR_DEVICE_REMOVED, CKF_USER_PIN_LOCKED, kKeyNotFound},
      {CKR_FUNCTION_CANCELED, CKF_PROTECTED_AUTHENTICATION_PATH, kPinCancelled},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(p11::LoginFailureCode(row.rv, row.flagsAfter), row.code) << std::hex << row.rv << " " << row.flagsAfter;
  }
}

}  // namespace
