// SM2 key objects from coordinates and from certificates.

#include <openssl/x509.h>

#include "sm/sm2_binding.h"
#include "sm/sm_internal.h"

extern "C" {

EC_KEY* EC_KEY_SM2_init(EC_KEY* key) {
  ossl::UniquePtr<EC_KEY> made;
  if (key == nullptr) {
    made.reset(EC_KEY_new());
    key = made.get();
    if (key == nullptr) return nullptr;
  }
  const ec_sm2_data* data = ec_sm2_check(key);
  if (data == nullptr || EC_KEY_set_group(key, data->group) != 1) return nullptr;
  EC_KEY_set_flags(key, sm::kEcKeySm2Flag);
  made.release();  // the caller's now
  return key;
}

int EC_KEY_is_sm2(const EC_KEY* key) {
  return key != nullptr && (EC_KEY_get_flags(key) & sm::kEcKeySm2Flag) != 0 ? 1 : 0;
}

EC_KEY* EC_KEY_from_BN(const BIGNUM* x, const BIGNUM* y, const BIGNUM* d) {
  if (x == nullptr || y == nullptr) return nullptr;
  ossl::UniquePtr<EC_KEY> key(EC_KEY_SM2_init(nullptr));
  if (!key) return nullptr;
  const ec_sm2_data* data = ec_sm2_check(key.get());
  // OpenSSL reduces coordinates modulo p when it sets them, so the range is
  // checked on the numbers as given.
  if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, data->p) >= 0 || BN_cmp(y, data->p) >= 0) {
    return nullptr;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  const ossl::UniquePtr<EC_POINT> point(EC_POINT_new(group));
  if (!point || EC_POINT_set_affine_coordinates(group, point.get(), x, y, nullptr) != 1 ||
      EC_KEY_set_public_key(key.get(), point.get()) != 1) {
    return nullptr;
  }
  if (d != nullptr && EC_KEY_set_private_key(key.get(), d) != 1) return nullptr;
  if (EC_SM2_check_key(key.get()) != 1) return nullptr;
  return key.release();
}

EC_KEY* EC_KEY_from_X509(X509* cert) {
  if (cert == nullptr) return nullptr;
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  // Bytes 1 to 32 are x and 33 to 64 are y of an uncompressed point; any
  // other length is another kind of key.
  if (bits == nullptr || ASN1_STRING_length(bits) != 65) return nullptr;
  const unsigned char* bytes = ASN1_STRING_get0_data(bits);
  const ossl::UniquePtr<BIGNUM> x(BN_bin2bn(bytes + 1, 32, nullptr));
  const ossl::UniquePtr<BIGNUM> y(BN_bin2bn(bytes + 33, 32, nullptr));
  if (!x || !y) return nullptr;
  return EC_KEY_from_BN(x.get(), y.get(), nullptr);
}

}  // extern "C"
