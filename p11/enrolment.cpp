// The enrolment exports: a key pair made on the token and its certificate
// request, the certificate written beside its key, and both deleted.

#define UKEY_DRIVER_DECLARATIONS
#include "adapter/driver_interface.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "ossl/unique_ptr.h"
#include "p11/certificates.h"
#include "p11/digest_signing.h"
#include "p11/driver_internal.h"
#include "p11/token.h"
#include "softkey/crypto.h"
#include "softkey/errors.h"
#include "softkey/text.h"

namespace p11 {
namespace {

using namespace softkey;

// The label of both keys of a pair that GenerateCertRequest makes.  Such a
// pair without a certificate of its CKA_ID is a pending request's pair.
constexpr std::string_view kRequestKeyLabel = "Vasquill certificate request";

enum class KeyKind { kEcP256, kRsa2048 };

// szRequestInfo: the subject in the request-information form, after an
// optional "EC-P256;" or "RSA-2048;" (any case) that chooses the pair.  A
// subject begins with "TYPE=", so a text without a known prefix is all
// subject.
struct RequestInfo {
  KeyKind kind = KeyKind::kEcP256;
  ossl::UniquePtr<X509_NAME> subject;
};

bool ParseRequestInfo(std::string_view text, RequestInfo* info) {
  static constexpr struct {
    std::string_view name;
    KeyKind kind;
  } kKinds[] = {{"EC-P256", KeyKind::kEcP256}, {"RSA-2048", KeyKind::kRsa2048}};
  std::string_view prefix = text.substr(0, text.find(';'));
  for (const auto& kind : kKinds) {
    if (prefix.size() < text.size() && prefix.size() == kind.name.size() &&
        strncasecmp(prefix.data(), kind.name.data(), prefix.size()) == 0) {
      info->kind = kind.kind;
      text.remove_prefix(prefix.size() + 1);
      break;
    }
  }
  info->subject = ParseName(text);
  return info->subject != nullptr;
}

CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, const CK_BBOOL& value) { return Match(type, &value, sizeof value); }
CK_ATTRIBUTE Bytes(CK_ATTRIBUTE_TYPE type, std::string_view value) { return Match(type, value.data(), value.size()); }

// The objects of a class with that CKA_ID.
std::vector<CK_OBJECT_HANDLE> ObjectsWithId(const Session& session, CK_OBJECT_CLASS objectClass,
                                            const std::string& id) {
  return session.Find({Match(CKA_CLASS, &objectClass, sizeof objectClass), Bytes(CKA_ID, id)});
}

// A pair just made on the token, destroyed again unless kept.
struct NewKeyPair {
  const Session& session;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  bool keep = false;

  ~NewKeyPair() {
    if (keep) return;
    for (CK_OBJECT_HANDLE key : {publicKey, privateKey}) {
      if (key != CK_INVALID_HANDLE) session.Functions()->C_DestroyObject(session.Handle(), key);
    }
  }
};

// Makes the pair on the token (the session logged in): token objects, the
// public key public, the private key private, sensitive and never
// extractable, both labelled kRequestKeyLabel.
int32_t GenerateKeyPair(KeyKind kind, NewKeyPair* pair) {
  static constexpr CK_BBOOL kYes = CK_TRUE;
  static constexpr CK_BBOOL kNo = CK_FALSE;
  // ECParameters: the named curve prime256v1 (1.2.840.10045.3.1.7).
  static constexpr unsigned char kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  static constexpr unsigned char kExponent[] = {0x01, 0x00, 0x01};
  static constexpr CK_ULONG kRsaBits = 2048;
  const bool rsa = kind == KeyKind::kRsa2048;
  std::vector<CK_ATTRIBUTE> publicTemplate = {Flag(CKA_TOKEN, kYes), Flag(CKA_PRIVATE, kNo),
                                              Flag(CKA_VERIFY, kYes), Bytes(CKA_LABEL, kRequestKeyLabel)};
  std::vector<CK_ATTRIBUTE> privateTemplate = {Flag(CKA_TOKEN, kYes), Flag(CKA_PRIVATE, kYes),
                                               Flag(CKA_SENSITIVE, kYes), Flag(CKA_EXTRACTABLE, kNo),
                                               Flag(CKA_SIGN, kYes), Bytes(CKA_LABEL, kRequestKeyLabel)};
  if (rsa) {
    publicTemplate.push_back(Match(CKA_MODULUS_BITS, &kRsaBits, sizeof kRsaBits));
    publicTemplate.push_back(Match(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent));
    publicTemplate.push_back(Flag(CKA_ENCRYPT, kYes));
    privateTemplate.push_back(Flag(CKA_DECRYPT, kYes));
  } else {
    publicTemplate.push_back(Match(CKA_EC_PARAMS, kP256, sizeof kP256));
  }
  CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  const Session& session = pair->session;
  return CodeOf(session.Functions()->C_GenerateKeyPair(session.Handle(), &mechanism, publicTemplate.data(),
                                                       publicTemplate.size(), privateTemplate.data(),
                                                       privateTemplate.size(), &pair->publicKey,
                                                       &pair->privateKey));
}

// CKA_EC_POINT is the DER OCTET STRING of the point; some modules give the
// bare point.
std::string EcPoint(const std::string& value) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(value.data());
  ossl::UniquePtr<ASN1_STRING> wrapped(d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(value.size())));
  if (!wrapped || cursor != reinterpret_cast<const unsigned char*>(value.data()) + value.size()) return value;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(wrapped.get())),
                     static_cast<size_t>(ASN1_STRING_length(wrapped.get())));
}

// The OpenSSL key of a public key object (EC on a named curve, or RSA); null
// for another type.
ossl::UniquePtr<EVP_PKEY> PublicKeyOf(const Session& session, CK_OBJECT_HANDLE key) {
  std::string type = session.Attribute(key, CKA_KEY_TYPE);
  if (type.size() != sizeof(CK_KEY_TYPE)) return {};
  CK_KEY_TYPE keyType = 0;
  std::memcpy(&keyType, type.data(), sizeof keyType);
  ossl::UniquePtr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!build) return {};
  const char* algorithm = nullptr;
  std::string point;
  ossl::UniquePtr<BIGNUM> modulus;
  ossl::UniquePtr<BIGNUM> exponent;
  if (keyType == CKK_EC) {
    algorithm = "EC";
    std::string params = session.Attribute(key, CKA_EC_PARAMS);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(params.data());
    ossl::UniquePtr<ASN1_OBJECT> curve(d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(params.size())));
    const char* group = curve ? OBJ_nid2sn(OBJ_obj2nid(curve.get())) : nullptr;
    point = EcPoint(session.Attribute(key, CKA_EC_POINT));
    if (group == nullptr || point.empty() ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return {};
    }
  } else if (keyType == CKK_RSA) {
    algorithm = "RSA";
    auto number = [&](CK_ATTRIBUTE_TYPE attribute) {
      std::string value = session.Attribute(key, attribute);
      return ossl::UniquePtr<BIGNUM>(
          BN_bin2bn(reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()), nullptr));
    };
    modulus = number(CKA_MODULUS);
    exponent = number(CKA_PUBLIC_EXPONENT);
    if (!modulus || !exponent || BN_is_zero(modulus.get()) ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
      return {};
    }
  } else {
    return {};
  }
  ossl::UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  ossl::UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return {};
  }
  return ossl::UniquePtr<EVP_PKEY>(made);
}

// A pair's CKA_ID: the SHA-1 of its public key (the subjectPublicKey bits,
// the key identifier of RFC 5280's method 1).
std::string KeyId(EVP_PKEY* publicKey) {
  std::string key = ToDer(publicKey, i2d_PublicKey);
  unsigned char digest[20];
  unsigned int size = 0;
  if (key.empty() || EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The DER PKCS#10 request of the subject for the pair of that CKA_ID,
// signed on the token with SHA-256: ECDSA, or RSA PKCS#1 v1.5.
int32_t MakeRequest(const Session& session, const std::string& id, EVP_PKEY* publicKey, const X509_NAME* subject,
                    std::string* der) {
  const bool rsa = EVP_PKEY_is_a(publicKey, "RSA") == 1;
  ossl::UniquePtr<X509_REQ> request(X509_REQ_new());
  ossl::UniquePtr<X509_ALGOR> algorithm(X509_ALGOR_new());
  if (!request || !algorithm || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject) != 1 || X509_REQ_set_pubkey(request.get(), publicKey) != 1 ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(rsa ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256),
                      rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr) != 1 ||
      X509_REQ_set1_signature_algo(request.get(), algorithm.get()) != 1) {
    return kCryptoFailed;
  }
  std::string info = ToDer(request.get(), i2d_re_X509_REQ_tbs);
  if (info.empty()) return kCryptoFailed;
  std::string signature;
  if (int32_t code = SignDigest(session, id, Sha256(info), &signature); code != kOk) return code;
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, reinterpret_cast<unsigned char*>(signature.data()),
                                             static_cast<int>(signature.size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    return kCryptoFailed;
  }
  // Whole bytes: no unused bits in the last one.
  bits->flags = (bits->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT;
  X509_REQ_set0_signature(request.get(), bits);
  *der = ToDer(request.get(), i2d_X509_REQ);
  return der->empty() ? kCryptoFailed : kOk;
}

// The CKA_ID of the public key object on the token that holds the key.
int32_t MatchingKeyId(const Session& session, EVP_PKEY* key, std::string* id) {
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  for (CK_OBJECT_HANDLE object : session.Find({Match(CKA_CLASS, &publicClass, sizeof publicClass)})) {
    ossl::UniquePtr<EVP_PKEY> candidate = PublicKeyOf(session, object);
    if (!SamePublicKey(candidate.get(), key)) continue;
    *id = session.Attribute(object, CKA_ID);
    if (!id->empty()) return kOk;
  }
  return kCertKeyMismatch;
}

// Writes the certificate as a public token object with the key's CKA_ID,
// labelled with its subject.
int32_t WriteCertificate(const Session& session, X509* cert, const std::string& id) {
  static constexpr CK_BBOOL kYes = CK_TRUE;
  static constexpr CK_BBOOL kNo = CK_FALSE;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  std::string value = CertificateDer(cert);
  std::string subject = ToDer(X509_get_subject_name(cert), i2d_X509_NAME);
  std::string issuer = ToDer(X509_get_issuer_name(cert), i2d_X509_NAME);
  std::string serial = ToDer(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
  std::string label = FormatName(X509_get_subject_name(cert));
  if (value.empty() || subject.empty() || issuer.empty() || serial.empty()) return kCertInvalid;
  std::vector<CK_ATTRIBUTE> attributes = {
      Match(CKA_CLASS, &certClass, sizeof certClass), Match(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
      Flag(CKA_TOKEN, kYes), Flag(CKA_PRIVATE, kNo), Bytes(CKA_LABEL, label), Bytes(CKA_ID, id),
      Bytes(CKA_SUBJECT, subject), Bytes(CKA_ISSUER, issuer), Bytes(CKA_SERIAL_NUMBER, serial),
      Bytes(CKA_VALUE, value)};
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  return CodeOf(session.Functions()->C_CreateObject(session.Handle(), attributes.data(), attributes.size(), &object));
}

// The CKA_IDs of pending requests' pairs: keys labelled kRequestKeyLabel
// with no certificate of their CKA_ID (their private keys are seen only
// logged in).
std::set<std::string> PendingPairIds(const Session& session) {
  std::set<std::string> ids;
  for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    for (CK_OBJECT_HANDLE key :
         session.Find({Match(CKA_CLASS, &keyClass, sizeof keyClass), Bytes(CKA_LABEL, kRequestKeyLabel)})) {
      std::string id = session.Attribute(key, CKA_ID);
      if (!id.empty() && ObjectsWithId(session, CKO_CERTIFICATE, id).empty()) ids.insert(id);
    }
  }
  return ids;
}

// What DelCertAndTempKey deletes: the objects of these CKA_IDs, named in
// the prompt by parts.
struct Deletion {
  std::set<std::string> ids;
  std::vector<std::string> parts;
};

Deletion WhatToDelete(const Session& session, int32_t certType) {
  Deletion deletion;
  KeyCertificate entry;
  if (SelectCertificate(session, certType, &entry) == kOk) {
    deletion.ids.insert(entry.id);
    deletion.parts.push_back(std::string(certType == kCertSign ? "签名证书 " : "加密证书 ") +
                             FormatName(X509_get_subject_name(entry.cert.get())) + "及其密钥对");
  }
  if (certType == kCertSign) {
    std::set<std::string> pending = PendingPairIds(session);
    if (!pending.empty()) deletion.parts.push_back("待签发证书请求的密钥对");
    deletion.ids.merge(pending);
  }
  return deletion;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string list;
  for (const std::string& part : parts) list += (list.empty() ? "" : "; ") + part;
  return list;
}

// Destroys the certificates and keys of that CKA_ID.
int32_t DestroyObjectsOf(const Session& session, const std::string& id) {
  for (CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    for (CK_OBJECT_HANDLE object : ObjectsWithId(session, objectClass, id)) {
      if (CK_RV rv = session.Functions()->C_DestroyObject(session.Handle(), object); rv != CKR_OK) return CodeOf(rv);
    }
  }
  return kOk;
}

}  // namespace
}  // namespace p11

using namespace p11;

int32_t GenerateCertRequest(const char* szSN, const char* szRequestInfo, char* out, int32_t* len) {
  return Guarded([&] {
    if (szRequestInfo == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    RequestInfo info;
    if (!ParseRequestInfo(szRequestInfo, &info)) return static_cast<int32_t>(kRequestInfoInvalid);
    Token token;
    Session session;
    if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
    std::string description = "在UKey " + TokenName(token) + " 中生成新的" +
                              (info.kind == KeyKind::kRsa2048 ? "RSA-2048" : "EC P-256") +
                              "密钥对及证书请求：" + FormatName(info.subject.get());
    if (int32_t code = LogIn(token, session, description); code != kOk) return code;
    NewKeyPair pair{session};
    if (int32_t code = GenerateKeyPair(info.kind, &pair); code != kOk) return code;
    ossl::UniquePtr<EVP_PKEY> publicKey = PublicKeyOf(session, pair.publicKey);
    std::string id = publicKey ? KeyId(publicKey.get()) : std::string();
    if (id.empty()) return static_cast<int32_t>(kCryptoFailed);
    for (CK_OBJECT_HANDLE key : {pair.publicKey, pair.privateKey}) {
      CK_ATTRIBUTE attribute = Bytes(CKA_ID, id);
      if (CK_RV rv = session.Functions()->C_SetAttributeValue(session.Handle(), key, &attribute, 1); rv != CKR_OK) {
        return CodeOf(rv);
      }
    }
    std::string request;
    if (int32_t code = MakeRequest(session, id, publicKey.get(), info.subject.get(), &request); code != kOk) {
      return code;
    }
    // A request that does not fit the buffer leaves no pair behind.
    int32_t code = WriteText(out, len, Base64Encode(request));
    pair.keep = code == kOk;
    return code;
  });
}

int32_t ImportX509Cert(const char* szSN, const char* szCert) {
  return Guarded([&] {
    if (szCert == nullptr) return static_cast<int32_t>(kInvalidArgument);
    ossl::UniquePtr<X509> cert = ParseCertificate(szCert);
    if (!cert) return static_cast<int32_t>(kCertInvalid);
    Token token;
    Session session;
    if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
    std::string id;
    if (int32_t code = MatchingKeyId(session, X509_get0_pubkey(cert.get()), &id); code != kOk) return code;
    // Replacing the key's certificate asks the PIN every time, naming what
    // is replaced.
    std::vector<CK_OBJECT_HANDLE> replaced = ObjectsWithId(session, CKO_CERTIFICATE, id);
    if (!replaced.empty()) {
      std::vector<std::string> parts;
      for (CK_OBJECT_HANDLE old : replaced) {
        ossl::UniquePtr<X509> oldCert = ParseCertificateDer(session.Attribute(old, CKA_VALUE));
        parts.push_back("证书 " + (oldCert ? FormatName(X509_get_subject_name(oldCert.get())) : std::string()));
      }
      std::string description = "替换UKey " + TokenName(token) + " 中的" + Joined(parts);
      if (int32_t code = LogIn(token, session, description); code != kOk) return code;
    }
    if (int32_t code = WriteCertificate(session, cert.get(), id); code != kOk) return code;
    for (CK_OBJECT_HANDLE old : replaced) {
      if (CK_RV rv = session.Functions()->C_DestroyObject(session.Handle(), old); rv != CKR_OK) return CodeOf(rv);
    }
    return static_cast<int32_t>(kOk);
  });
}

int32_t DelCertAndTempKey(const char* szSN, int32_t certType, int32_t /*keyType*/) {
  return Guarded([&] {
    if (certType != kCertSign && certType != kCertEncryption) return static_cast<int32_t>(kInvalidArgument);
    Token token;
    Session session;
    if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
    Deletion seen = WhatToDelete(session, certType);
    if (seen.ids.empty()) return static_cast<int32_t>(kNoCert);
    std::string description = "删除UKey " + TokenName(token) + " 中的" + Joined(seen.parts);
    if (int32_t code = LogIn(token, session, description); code != kOk) return code;
    // Logged in, the private keys of pending pairs are seen too.
    Deletion deletion = WhatToDelete(session, certType);
    if (deletion.ids.empty()) return static_cast<int32_t>(kNoCert);
    for (const std::string& id : deletion.ids) {
      if (int32_t code = DestroyObjectsOf(session, id); code != kOk) return code;
    }
    return static_cast<int32_t>(kOk);
  });
}
