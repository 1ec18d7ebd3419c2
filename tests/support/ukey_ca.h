#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "ossl/unique_ptr.h"

// A certificate authority for tests, with OpenSSL's own SM2 (SM3 and the
// default identity "1234567812345678"), and the check of SM2 and SHA-256
// signatures against a certificate.
namespace ukey_testing {

class TestCa {
 public:
  TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool Ready() const { return key_ != nullptr && certificate_ != nullptr; }
  // Checks the request (Base64 of a DER PKCS#10 request, or PEM) and issues a
  // certificate for its subject and key, valid for days from now; the
  // Base64 of its DER form, or "" with the reason in *error.
  std::string Issue(const std::string& request, int days, std::string* error);

 private:
  ossl::UniquePtr<EVP_PKEY> key_;
  ossl::UniquePtr<X509> certificate_;
};

// True when signature (Base64 of a DER SM2 signature) is a valid SM2
// signature with SM3 and the default identity of data, made with the key of
// certificate (Base64 of DER, or PEM).
bool VerifySm2Signature(const std::string& certificate, const std::string& data, const std::string& signature,
                        std::string* error = nullptr);

// True when signature (Base64 of DER) is a valid signature with SHA-256 of
// data by the key of certificate (Base64 of DER, or PEM): ECDSA
// (ECDSA-Sig-Value) for an EC key, PKCS#1 v1.5 for an RSA key.
bool VerifySha256Signature(const std::string& certificate, const std::string& data, const std::string& signature,
                           std::string* error = nullptr);

// A PKCS#10 request (Base64 of DER, or PEM) whose signature verifies under
// its own public key, described as "<key> <signature algorithm> <subject>"
// (the subject as X509_NAME_oneline writes it), for example
// "EC prime256v1 ecdsa-with-SHA256 /CN=Carol" or
// "RSA 2048 sha256WithRSAEncryption /CN=Dave"; "" with the reason in *error
// when it does not parse or verify.  SM2 requests are checked with the
// default identity.
std::string CheckedRequest(const std::string& request, std::string* error = nullptr);

// The Base64 of data encrypted with the RSA key of certificate (Base64 of
// DER, or PEM): PKCS#1 v1.5 padding when oaepDigest is null, else OAEP with
// that digest ("SHA1", "SHA256") for the label and MGF1; "" on failure.
std::string RsaEncrypt(const std::string& certificate, const std::string& data, const char* oaepDigest);

// The SHA-256 digest of data (32 bytes).
std::string Sha256(const std::string& data);

// The subject of a certificate (Base64 of DER, or PEM) in OpenSSL's one-line
// form, "" when it does not parse.
std::string CertificateSubject(const std::string& certificate);

}  // namespace ukey_testing
