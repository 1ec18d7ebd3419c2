#pragma once

// One way to own the crypto library's objects: ossl::UniquePtr<EVP_PKEY> and
// the like, a std::unique_ptr whose deleter is the object type's own free
// function.  Header-only: the SM module is compiled into more than one
// deliverable, each with its own copy.
//
//   ossl::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
//   if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
//
// A type without an entry below does not compile; a module that defines
// its own object type adds an entry next to the type with
// VASQUILL_MAKE_DELETER (sm/sm2_asn1.h does for EC_SM2_SIG).

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ossl {

// Specialised for every type that UniquePtr may own.
template <typename T>
struct Deleter;

template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

}  // namespace ossl

// Declares FREE as the deleter of TYPE; used at global scope.
#define VASQUILL_MAKE_DELETER(TYPE, FREE)                 \
  template <>                                             \
  struct ossl::Deleter<TYPE> {                            \
    void operator()(TYPE* object) const { FREE(object); } \
  }

VASQUILL_MAKE_DELETER(ASN1_OBJECT, ASN1_OBJECT_free);
VASQUILL_MAKE_DELETER(ASN1_STRING, ASN1_STRING_free);  // and every type of string (ASN1_OCTET_STRING, ...)
VASQUILL_MAKE_DELETER(BIO, BIO_free_all);  // with the BIOs pushed onto it
// Numbers often hold key material: wiped before they are freed.
VASQUILL_MAKE_DELETER(BIGNUM, BN_clear_free);
VASQUILL_MAKE_DELETER(BN_CTX, BN_CTX_free);
VASQUILL_MAKE_DELETER(EC_GROUP, EC_GROUP_free);
VASQUILL_MAKE_DELETER(EC_POINT, EC_POINT_free);
VASQUILL_MAKE_DELETER(ECDSA_SIG, ECDSA_SIG_free);
VASQUILL_MAKE_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
VASQUILL_MAKE_DELETER(EVP_KDF, EVP_KDF_free);
VASQUILL_MAKE_DELETER(EVP_KDF_CTX, EVP_KDF_CTX_free);
VASQUILL_MAKE_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
VASQUILL_MAKE_DELETER(EVP_PKEY, EVP_PKEY_free);
VASQUILL_MAKE_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
VASQUILL_MAKE_DELETER(OSSL_PARAM, OSSL_PARAM_free);
VASQUILL_MAKE_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
VASQUILL_MAKE_DELETER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
VASQUILL_MAKE_DELETER(SSL, SSL_free);
VASQUILL_MAKE_DELETER(SSL_CTX, SSL_CTX_free);
VASQUILL_MAKE_DELETER(X509, X509_free);
VASQUILL_MAKE_DELETER(X509_ALGOR, X509_ALGOR_free);
VASQUILL_MAKE_DELETER(X509_EXTENSION, X509_EXTENSION_free);
VASQUILL_MAKE_DELETER(X509_NAME, X509_NAME_free);
VASQUILL_MAKE_DELETER(X509_NAME_ENTRY, X509_NAME_ENTRY_free);
VASQUILL_MAKE_DELETER(X509_REQ, X509_REQ_free);
VASQUILL_MAKE_DELETER(X509_STORE, X509_STORE_free);
VASQUILL_MAKE_DELETER(X509_STORE_CTX, X509_STORE_CTX_free);

// The SM2 binding works on the crypto library's older key and engine
// interfaces, which it marks deprecated; only code that uses them anyway
// instantiates these.
#ifndef OPENSSL_NO_DEPRECATED_3_0
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
VASQUILL_MAKE_DELETER(EC_KEY, EC_KEY_free);
VASQUILL_MAKE_DELETER(ENGINE, ENGINE_free);
VASQUILL_MAKE_DELETER(EVP_PKEY_METHOD, EVP_PKEY_meth_free);
#pragma GCC diagnostic pop
#endif
