#include "p11/token.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <shared_mutex>

#include "p11/codes.h"
#include "softkey/errors.h"

namespace p11 {
namespace {

using softkey::kInternal;
using softkey::kKeyNotFound;
using softkey::kOk;

CK_FUNCTION_LIST* g_functions = nullptr;
std::atomic<int32_t> g_loaded = kInternal;
std::once_flag g_loadOnce;
std::mutex g_loginMutex;
// Held shared by every call into the module (a listing, a session from open
// to close) and alone by its re-initialisation.
std::shared_mutex g_moduleInUse;

// A fixed-width, blank-padded PKCS#11 text without its trailing blanks.
std::string Trimmed(const unsigned char* text, size_t size) {
  std::string value(reinterpret_cast<const char*>(text), size);
  value.erase(value.find_last_not_of(' ') + 1);
  return value;
}

int32_t InitializeModule() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = g_functions->C_Initialize(&args);
  return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? kOk : kInternal;
}

void Load() {
  // Loaded for good: modules keep threads and state that unloading breaks.
  void* library = dlopen(P11_KIT_PROXY_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  if (getList == nullptr || getList(&functions) != CKR_OK || functions == nullptr) return;
  g_functions = functions;
  g_loaded = InitializeModule();
}

// The initialised tokens in the module's slots; the caller holds the module.
int32_t ListTokens(std::vector<Token>* tokens) {
  if (int32_t code = LoadModule(); code != kOk) return code;
  CK_ULONG count = 0;
  if (CK_RV rv = g_functions->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) return CodeOf(rv);
  std::vector<CK_SLOT_ID> slots(count);
  if (CK_RV rv = g_functions->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) return CodeOf(rv);
  slots.resize(count);
  tokens->clear();
  for (CK_SLOT_ID slot : slots) {
    Token token;
    token.slot = slot;
    // A token removed since the list was taken is simply not present.
    if (g_functions->C_GetTokenInfo(slot, &token.info) != CKR_OK) continue;
    token.serial = Trimmed(token.info.serialNumber, sizeof token.info.serialNumber);
    token.label = Trimmed(token.info.label, sizeof token.info.label);
    if (token.info.flags & CKF_TOKEN_INITIALIZED) tokens->push_back(token);
  }
  return kOk;
}

// The present token of serial; the caller holds the module.
int32_t FindListedToken(const std::string& serial, Token* token) {
  std::vector<Token> tokens;
  if (int32_t code = ListTokens(&tokens); code != kOk) return code;
  for (const Token& candidate : tokens) {
    if (candidate.serial == serial) {
      *token = candidate;
      return kOk;
    }
  }
  return kKeyNotFound;
}

}  // namespace

int32_t LoadModule() {
  std::call_once(g_loadOnce, Load);
  return g_loaded;
}

bool ReinitializeModuleIfIdle() {
  LoadModule();
  if (g_functions == nullptr) return false;
  std::unique_lock<std::shared_mutex> alone(g_moduleInUse, std::try_to_lock);
  if (!alone.owns_lock()) return false;
  g_functions->C_Finalize(nullptr);
  g_loaded = InitializeModule();
  return true;
}

int32_t PresentTokens(std::vector<Token>* tokens) {
  std::shared_lock<std::shared_mutex> inUse(g_moduleInUse);
  return ListTokens(tokens);
}

int32_t FindToken(const std::string& serial, Token* token) {
  std::shared_lock<std::shared_mutex> inUse(g_moduleInUse);
  return FindListedToken(serial, token);
}

Session::~Session() {
  if (handle_ == CK_INVALID_HANDLE) return;
  if (loggedIn_) g_functions->C_Logout(handle_);
  g_functions->C_CloseSession(handle_);
}

CK_FUNCTION_LIST* Session::Functions() const { return g_functions; }

int32_t Session::Open(const Token& token) {
  moduleInUse_ = std::shared_lock<std::shared_mutex>(g_moduleInUse);
  if (int32_t code = LoadModule(); code != kOk) return code;
  // A re-initialisation since the token was listed numbers the slots anew.
  Token current = token;
  CK_TOKEN_INFO info{};
  if (g_functions->C_GetTokenInfo(token.slot, &info) != CKR_OK ||
      Trimmed(info.serialNumber, sizeof info.serialNumber) != token.serial) {
    if (int32_t code = FindListedToken(token.serial, &current); code != kOk) return code;
  }
  return CodeOf(
      g_functions->C_OpenSession(current.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle_));
}

int32_t Session::Login(const std::string& pin) {
  CK_SESSION_INFO info{};
  if (CK_RV rv = g_functions->C_GetSessionInfo(handle_, &info); rv != CKR_OK) return CodeOf(rv);
  CK_TOKEN_INFO tokenInfo{};
  if (CK_RV rv = g_functions->C_GetTokenInfo(info.slotID, &tokenInfo); rv != CKR_OK) return CodeOf(rv);
  bool pinPad = LoginMethodOf(tokenInfo.flags) == LoginMethod::kPinPad;
  loginLock_ = std::unique_lock<std::mutex>(g_loginMutex);
  CK_RV rv = pinPad ? g_functions->C_Login(handle_, CKU_USER, nullptr, 0)
                    : g_functions->C_Login(handle_, CKU_USER,
                                           reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    loggedIn_ = true;
    return kOk;
  }
  loginLock_.unlock();
  if (g_functions->C_GetTokenInfo(info.slotID, &tokenInfo) != CKR_OK) return CodeOf(rv);
  return LoginFailureCode(rv, tokenInfo.flags);
}

std::vector<CK_OBJECT_HANDLE> Session::Find(std::vector<CK_ATTRIBUTE> match) const {
  std::vector<CK_OBJECT_HANDLE> found;
  if (g_functions->C_FindObjectsInit(handle_, match.data(), match.size()) != CKR_OK) return found;
  CK_OBJECT_HANDLE batch[32];
  CK_ULONG count = 0;
  while (g_functions->C_FindObjects(handle_, batch, 32, &count) == CKR_OK && count > 0) {
    found.insert(found.end(), batch, batch + count);
  }
  g_functions->C_FindObjectsFinal(handle_);
  return found;
}

std::string Session::Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (g_functions->C_GetAttributeValue(handle_, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::string();
  }
  std::string value(attribute.ulValueLen, '\0');
  attribute.pValue = value.data();
  if (g_functions->C_GetAttributeValue(handle_, object, &attribute, 1) != CKR_OK) return std::string();
  value.resize(attribute.ulValueLen);
  return value;
}

int32_t Session::PrivateKey(const std::string& id, CK_OBJECT_HANDLE* key, CK_KEY_TYPE* keyType) const {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  std::vector<CK_OBJECT_HANDLE> keys =
      Find({Match(CKA_CLASS, &keyClass, sizeof keyClass), Match(CKA_ID, id.data(), id.size())});
  if (keys.empty()) return softkey::kNoKeyPair;
  std::string type = Attribute(keys.front(), CKA_KEY_TYPE);
  if (type.size() != sizeof(CK_KEY_TYPE)) return softkey::kNoKeyPair;
  std::memcpy(keyType, type.data(), sizeof *keyType);
  *key = keys.front();
  return kOk;
}

int32_t Session::Finish(CK_C_Sign step, const std::string& input, std::string* output) const {
  auto* data = reinterpret_cast<CK_BYTE*>(const_cast<char*>(input.data()));
  CK_ULONG size = 0;
  if (CK_RV rv = step(handle_, data, input.size(), nullptr, &size); rv != CKR_OK) return CodeOf(rv);
  output->assign(size, '\0');
  if (CK_RV rv = step(handle_, data, input.size(), reinterpret_cast<CK_BYTE*>(output->data()), &size); rv != CKR_OK) {
    return CodeOf(rv);
  }
  output->resize(size);
  return kOk;
}

CK_ATTRIBUTE Match(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG size) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), size};
}

}  // namespace p11
