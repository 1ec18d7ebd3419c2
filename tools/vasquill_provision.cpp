// vasquill-provision passphrase-text PASSPHRASE: prints the 44-character text
// to build the service with (-DVASQUILL_PASSPHRASE_TEXT=...) so that it
// derives PASSPHRASE, the passphrase of the users' TLS keys (the service
// makes each user's TLS material itself, usertls/).

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base64/base64.h"
#include "ossl/unique_ptr.h"
#include "service/tls_material.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "vasquill-provision: %s\n", message.c_str());
  return 1;
}

int PrintPassphraseText(const std::string& passphrase) {
  if (passphrase.empty() || passphrase.size() > 32) return Fail("the passphrase must have 1 to 32 bytes");
  std::string block = passphrase;
  block.resize(32, '\0');
  ossl::UniquePtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
  unsigned char encrypted[32];
  int written = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(kPassphraseKey), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_EncryptUpdate(context.get(), encrypted, &written, reinterpret_cast<const unsigned char*>(block.data()),
                        32) != 1 ||
      written != 32) {
    return Fail("AES-256-ECB failed");
  }
  std::string text = Base64::encode64(std::string(reinterpret_cast<char*>(encrypted), 32));
  if (DerivePassphrase(text) != passphrase) return Fail("the passphrase holds a zero byte");
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "passphrase-text") return PrintPassphraseText(argv[2]);
  std::fprintf(stderr, "usage: vasquill-provision passphrase-text PASSPHRASE\n");
  return 2;
}
