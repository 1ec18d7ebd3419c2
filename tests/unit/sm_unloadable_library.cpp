// A library carrying its own copy of the SM module, as the adapter does, for
// the test that unloads it (sm_unload_test.cpp).

#include <openssl/bn.h>

#include "sm/sm2_binding.h"
#include "sm/sm_internal.h"

// Uses every registration the module makes in the crypto library: curve data
// on a key and on its duplicate, a key wrapper with its engine and operation
// context, and the engine added to OpenSSL's engine list.  1 when all of it
// worked.
extern "C" __attribute__((visibility("default"))) int sm_unloadable_use() {
  BIGNUM* x = BN_bin2bn(EC_SM2_Gx, 32, nullptr);
  BIGNUM* y = BN_bin2bn(EC_SM2_Gy, 32, nullptr);
  EC_KEY* key = EC_KEY_from_BN(x, y, nullptr);
  BN_free(x);
  BN_free(y);
  EC_KEY* copy = key != nullptr ? EC_KEY_dup(key) : nullptr;
  bool ok = copy != nullptr && ec_sm2_check(copy) != nullptr;
  EC_KEY_free(copy);
  EVP_PKEY* pkey = EVP_PKEY_SM2_init(key);
  EVP_PKEY_CTX* ctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  ok = ok && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ENGINE_load_sm2();
  ENGINE* listed = ENGINE_by_id("sm2");
  ok = ok && listed != nullptr;
  ENGINE_free(listed);
  return ok ? 1 : 0;
}
