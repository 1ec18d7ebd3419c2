#pragma once

// Declarations shared by the files of the SM module and its tests; not part
// of the module's interface.

#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "ossl/unique_ptr.h"
#include "sm/sm2.h"
#include "sm/sm3.h"

extern "C" {

// The recommended curve of GM/T 0003.5-2012, 32 bytes each, big-endian.
extern const unsigned char EC_SM2_p[32];
extern const unsigned char EC_SM2_a[32];
extern const unsigned char EC_SM2_b[32];
extern const unsigned char EC_SM2_n[32];
extern const unsigned char EC_SM2_Gx[32];
extern const unsigned char EC_SM2_Gy[32];

// The curve data a key carries.  The group also knows G as its generator
// with order n, so that OpenSSL can use its table of multiples of G.
struct ec_sm2_data_st {
  BIGNUM* p;
  BIGNUM* n;
  EC_POINT* G;
  EC_GROUP* group;
};

ec_sm2_data* ec_sm2_data_new(void);
ec_sm2_data* ec_sm2_data_dup(const ec_sm2_data* data);
void ec_sm2_data_free(ec_sm2_data* data);

// Data of each operation context of the SM2 key method.
typedef struct SM2_PKEY_CTX_DATA_st {
  const char* id;              // signer identity, not copied; null: the default
  const EVP_MD* digest_method;
  int mode;                    // 0: over Z and the message, 1: a given e in hex
} SM2_PKEY_CTX_DATA;

// The operation method's slots.
int pkey_sm2_init(EVP_PKEY_CTX* ctx);
void pkey_sm2_cleanup(EVP_PKEY_CTX* ctx);
int pkey_sm2_encrypt_init(EVP_PKEY_CTX* ctx);
int pkey_sm2_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                     const unsigned char* in, size_t inlen);
int pkey_sm2_decrypt_init(EVP_PKEY_CTX* ctx);
int pkey_sm2_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                     const unsigned char* in, size_t inlen);
int pkey_sm2_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen,
                  const unsigned char* tbs, size_t tbslen);
int pkey_sm2_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen,
                    const unsigned char* tbs, size_t tbslen);

}  // extern "C"

VASQUILL_MAKE_DELETER(ec_sm2_data, ec_sm2_data_free);

namespace sm::detail {

// An extra-data index of one class of the crypto library's objects, reserved
// with the given functions.  The crypto library calls them for every object
// of the class duplicated or freed anywhere in the process, so the index is
// given back when this copy of the module goes away: when a library that
// carries the module is unloaded, or at the end of the process.  The slot
// then holds the crypto library's own do-nothing functions, and no object
// freed later calls into code that is no longer there.  Kept in a
// function-local static, which is made once, on first use, by one thread.
class ExDataIndex {
 public:
  ExDataIndex(int classIndex, CRYPTO_EX_dup* dup, CRYPTO_EX_free* free)
      : classIndex_(classIndex),
        // The crypto library is initialised first, so that its own clean-up
        // at the end of the process comes after this index is given back.
        index_(OPENSSL_init_crypto(0, nullptr) == 1
                   ? CRYPTO_get_ex_new_index(classIndex, 0, nullptr, nullptr, dup, free)
                   : -1) {}
  ~ExDataIndex() {
    if (index_ >= 0) CRYPTO_free_ex_index(classIndex_, index_);
  }
  ExDataIndex(const ExDataIndex&) = delete;
  ExDataIndex& operator=(const ExDataIndex&) = delete;

  // The index; negative when none could be reserved.
  int get() const { return index_; }

 private:
  const int classIndex_;
  const int index_;
};

}  // namespace sm::detail

namespace CSM3::detail {

using CompressFunction = void (*)(uint32_t state[8], const unsigned char* data, size_t blocks);

// Compresses whole 64-byte blocks with the fastest variant this processor
// runs; the byte-wise SM3 of m_sm3.cpp passes its whole blocks here too.
void Compress(uint32_t state[8], const unsigned char* data, size_t blocks);

// The block compression functions this machine can run, the portable one
// first, for tests that check every one of them.
struct CompressVariant {
  const char* name;
  CompressFunction compress;
};
std::span<const CompressVariant> CompressVariants();

// sm3_update and sm3_finish with a chosen compression.
void Update(sm3_context* ctx, const unsigned char* input, int ilen, CompressFunction compress);
void Finish(sm3_context* ctx, unsigned char output[32], CompressFunction compress);

}  // namespace CSM3::detail
