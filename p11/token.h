#pragma once

// The PKCS#11 side of the driver: p11-kit's proxy module (every module
// registered with p11-kit), its tokens found by serial number, sessions,
// objects and the user's login.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "p11/codes.h"

namespace p11 {

// Loads the proxy module and initialises it for this process (once, with
// CKF_OS_LOCKING_OK); kOk, or kInternal when it cannot be loaded.
int32_t LoadModule();

// Finalizes and initialises the module again, so that modules that fix their
// tokens at initialisation (SoftHSM2) show the tokens made since, when no call
// is using it (a listing, an open session); true when it did.  Calls that
// start meanwhile wait for it.
bool ReinitializeModuleIfIdle();

// A present token: its slot and CK_TOKEN_INFO.
struct Token {
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info{};
  std::string serial;  // serialNumber, blanks trimmed
  std::string label;   // label, blanks trimmed
};

// The tokens present, in slot order; kOk or a driver code.
int32_t PresentTokens(std::vector<Token>* tokens);
// The token of that serial number: kOk, kKeyNotFound or a driver code.
int32_t FindToken(const std::string& serial, Token* token);

// A read-write session on a token's slot, closed when this goes away.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int32_t Open(const Token& token);
  CK_SESSION_HANDLE Handle() const { return handle_; }
  CK_FUNCTION_LIST* Functions() const;

  // Logs the user in with pin (ignored on a protected authentication path);
  // logged-in sessions log out when this goes away.  kOk, kPinIncorrect,
  // kPinLocked or another driver code.
  int32_t Login(const std::string& pin);

  // The objects matching template.
  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> match) const;
  // An attribute's value, empty when the object has none.
  std::string Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

  // The private key of that CKA_ID (a token shows its private keys to a
  // logged-in session): kOk with its handle and CKA_KEY_TYPE, or kNoKeyPair.
  int32_t PrivateKey(const std::string& id, CK_OBJECT_HANDLE* key, CK_KEY_TYPE* keyType) const;
  // Finishes a single-part operation that its C_*Init began: step is C_Sign
  // or C_Decrypt, asked for the output's size first.
  int32_t Finish(CK_C_Sign step, const std::string& input, std::string* output) const;

 private:
  // The module is not re-initialised while a session is open.
  std::shared_lock<std::shared_mutex> moduleInUse_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
  bool loggedIn_ = false;
  // The login state is the token's, shared by every session of the process:
  // one user of a token at a time from login to logout.
  std::unique_lock<std::mutex> loginLock_;
};

// A CK_ATTRIBUTE for a match template.
CK_ATTRIBUTE Match(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG size);

}  // namespace p11
