#include "service/tls_material.h"

#include <cstring>

#include "base64/base64.h"
#include "service/authenticator.h"

const char* StoredPassphraseText() { return VASQUILL_PASSPHRASE_TEXT; }

std::string DerivePassphrase(const std::string& storedText) {
  std::string plain = CHttpRequestAuthenticaor::aes_decrypt(Base64::decode64(storedText), kPassphraseKey, 256);
  return std::string(plain.c_str());
}

std::string ServerKeyPassphrase() { return DerivePassphrase(StoredPassphraseText()); }
