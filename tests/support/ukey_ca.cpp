#include "tests/support/ukey_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base64/base64.h"

namespace ukey_testing {
namespace {

constexpr char kDefaultId[] = "1234567812345678";

std::string OpenSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + (code != 0 ? std::string(": ") + text : std::string());
}

// The DER bytes of a Base64 DER or PEM text.
std::string Der(const std::string& text, const char* pemLabel) {
  if (text.find("-----BEGIN ") == std::string::npos) return Base64::decode64(text);
  ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::string der;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1 && std::strcmp(name, pemLabel) == 0) {
    der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

X509* ParseCertificate(const std::string& text) {
  const std::string der = Der(text, "CERTIFICATE");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
}

// Signs a certificate with SM2 over SM3 and the default identity.
bool SignCertificate(X509* certificate, EVP_PKEY* key) {
  ossl::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;
  return context && EVP_DigestSignInit_ex(context.get(), &keyContext, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
         EVP_PKEY_CTX_set1_id(keyContext, kDefaultId, std::strlen(kDefaultId)) == 1 &&
         X509_sign_ctx(certificate, context.get()) > 0;
}

bool SetValidity(X509* certificate, int days) {
  return X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(days) * 86400) != nullptr;
}

// A request (Base64 of DER, or PEM) whose signature verifies under its own
// key (SM2 with the default identity); null with the reason in *error.
ossl::UniquePtr<X509_REQ> VerifiedRequest(const std::string& request, std::string* error) {
  const std::string der = Der(request, "CERTIFICATE REQUEST");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.data());
  ossl::UniquePtr<X509_REQ> parsed(d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size())));
  if (!parsed) {
    if (error) *error = OpenSslError("the request does not parse");
    return nullptr;
  }
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(parsed.get());
  if (requestKey != nullptr && EVP_PKEY_is_a(requestKey, "SM2") == 1) {
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDefaultId),
                          static_cast<int>(std::strlen(kDefaultId)));
    X509_REQ_set0_distinguishing_id(parsed.get(), id);
  }
  if (requestKey == nullptr || X509_REQ_verify(parsed.get(), requestKey) != 1) {
    if (error) *error = OpenSslError("the request's signature does not verify");
    return nullptr;
  }
  return parsed;
}

}  // namespace

TestCa::TestCa() {
  key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!key_) return;
  ossl::UniquePtr<X509> certificate(X509_new());
  const ossl::UniquePtr<X509_NAME> name(X509_NAME_new());
  const bool made =
      certificate && name && X509_set_version(certificate.get(), 2) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Vasquill Test CA"), -1, -1, 0) == 1 &&
      X509_set_subject_name(certificate.get(), name.get()) == 1 &&
      X509_set_issuer_name(certificate.get(), name.get()) == 1 && SetValidity(certificate.get(), 365) &&
      X509_set_pubkey(certificate.get(), key_.get()) == 1 && SignCertificate(certificate.get(), key_.get());
  if (made) certificate_ = std::move(certificate);
}

std::string TestCa::Issue(const std::string& request, int days, std::string* error) {
  if (!Ready()) {
    if (error) *error = "no CA";
    return std::string();
  }
  const ossl::UniquePtr<X509_REQ> parsed = VerifiedRequest(request, error);
  if (!parsed) return std::string();
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(parsed.get());
  ossl::UniquePtr<X509> issued(X509_new());
  static long serial = 100;
  const bool made = issued && X509_set_version(issued.get(), 2) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(issued.get()), ++serial) == 1 &&
                    X509_set_subject_name(issued.get(), X509_REQ_get_subject_name(parsed.get())) == 1 &&
                    X509_set_issuer_name(issued.get(), X509_get_subject_name(certificate_.get())) == 1 &&
                    SetValidity(issued.get(), days) && X509_set_pubkey(issued.get(), requestKey) == 1 &&
                    SignCertificate(issued.get(), key_.get());
  if (!made) {
    if (error) *error = OpenSslError("the certificate could not be made");
    return std::string();
  }
  unsigned char* out = nullptr;
  const int length = i2d_X509(issued.get(), &out);
  if (length <= 0) {
    if (error) *error = OpenSslError("the certificate could not be encoded");
    return std::string();
  }
  std::string certificate(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return Base64::encode64(certificate);
}

namespace {

// Checks signature (Base64 of DER) of data with the key of certificate and
// the digest named, SM2's default identity with "SM3".
bool VerifySignature(const std::string& certificate, const std::string& data, const std::string& signature,
                     const char* digest, std::string* error) {
  ossl::UniquePtr<X509> parsed(ParseCertificate(certificate));
  EVP_PKEY* key = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
  if (key == nullptr) {
    if (error) *error = OpenSslError("the certificate does not parse");
    return false;
  }
  const bool sm2 = std::strcmp(digest, "SM3") == 0;
  const std::string der = Base64::decode64(signature);
  ossl::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;
  const bool verified =
      context && EVP_DigestVerifyInit_ex(context.get(), &keyContext, digest, nullptr, nullptr, key, nullptr) == 1 &&
      (!sm2 || EVP_PKEY_CTX_set1_id(keyContext, kDefaultId, std::strlen(kDefaultId)) == 1) &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (!verified && error) *error = OpenSslError("the signature does not verify");
  return verified;
}

}  // namespace

bool VerifySm2Signature(const std::string& certificate, const std::string& data, const std::string& signature,
                        std::string* error) {
  return VerifySignature(certificate, data, signature, "SM3", error);
}

bool VerifySha256Signature(const std::string& certificate, const std::string& data, const std::string& signature,
                           std::string* error) {
  return VerifySignature(certificate, data, signature, "SHA256", error);
}

std::string CheckedRequest(const std::string& request, std::string* error) {
  const ossl::UniquePtr<X509_REQ> parsed = VerifiedRequest(request, error);
  if (!parsed) return std::string();
  EVP_PKEY* key = X509_REQ_get0_pubkey(parsed.get());
  char group[64] = {};
  std::string described = EVP_PKEY_get0_type_name(key);
  if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1) {
    described += std::string(" ") + group;
  } else {
    described += " " + std::to_string(EVP_PKEY_get_bits(key));
  }
  char subject[512] = {};
  X509_NAME_oneline(X509_REQ_get_subject_name(parsed.get()), subject, sizeof subject);
  return described + " " + OBJ_nid2ln(X509_REQ_get_signature_nid(parsed.get())) + " " + subject;
}

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string RsaEncrypt(const std::string& certificate, const std::string& data, const char* oaepDigest) {
  ossl::UniquePtr<X509> parsed(ParseCertificate(certificate));
  EVP_PKEY* key = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
  if (key == nullptr) return std::string();
  ossl::UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const auto* plain = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t size = 0;
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), oaepDigest ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1 ||
      (oaepDigest && (EVP_PKEY_CTX_set_rsa_oaep_md_name(context.get(), oaepDigest, nullptr) != 1 ||
                      EVP_PKEY_CTX_set_rsa_mgf1_md_name(context.get(), oaepDigest, nullptr) != 1)) ||
      EVP_PKEY_encrypt(context.get(), nullptr, &size, plain, data.size()) != 1) {
    return std::string();
  }
  std::string ciphertext(size, '\0');
  if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &size, plain,
                       data.size()) != 1) {
    return std::string();
  }
  ciphertext.resize(size);
  return Base64::encode64(ciphertext);
}

std::string CertificateSubject(const std::string& certificate) {
  ossl::UniquePtr<X509> parsed(ParseCertificate(certificate));
  if (!parsed) return std::string();
  ossl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(parsed.get()), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace ukey_testing
