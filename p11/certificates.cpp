#include "p11/certificates.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <set>

#include "softkey/crypto.h"
#include "softkey/errors.h"

namespace p11 {
namespace {

// Key usage decides: a certificate that may sign (digitalSignature or
// nonRepudiation), or that has no key usage at all, is a signing
// certificate; any other is an encryption certificate.
int32_t CertTypeOf(X509* cert) {
  uint32_t usage = X509_get_key_usage(cert);
  if (usage == UINT32_MAX) return kCertSign;
  return (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) ? kCertSign : kCertEncryption;
}

std::set<std::string> KeyIds(const Session& session) {
  std::set<std::string> ids;
  for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    for (CK_OBJECT_HANDLE key : session.Find({Match(CKA_CLASS, &keyClass, sizeof keyClass)})) {
      std::string id = session.Attribute(key, CKA_ID);
      if (!id.empty()) ids.insert(id);
    }
  }
  return ids;
}

}  // namespace

std::vector<KeyCertificate> KeyCertificates(const Session& session) {
  std::set<std::string> keyIds = KeyIds(session);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  std::vector<KeyCertificate> found;
  for (CK_OBJECT_HANDLE object : session.Find({Match(CKA_CLASS, &certClass, sizeof certClass),
                                               Match(CKA_CERTIFICATE_TYPE, &x509, sizeof x509)})) {
    KeyCertificate entry;
    entry.id = session.Attribute(object, CKA_ID);
    if (entry.id.empty() || !keyIds.contains(entry.id)) continue;
    entry.der = session.Attribute(object, CKA_VALUE);
    entry.cert = softkey::ParseCertificateDer(entry.der);
    if (!entry.cert) continue;
    entry.certType = CertTypeOf(entry.cert.get());
    found.push_back(std::move(entry));
  }
  std::sort(found.begin(), found.end(), [](const KeyCertificate& a, const KeyCertificate& b) { return a.id < b.id; });
  return found;
}

int32_t SelectCertificate(const Session& session, int32_t certType, KeyCertificate* selected) {
  for (KeyCertificate& entry : KeyCertificates(session)) {
    if (entry.certType == certType) {
      *selected = std::move(entry);
      return softkey::kOk;
    }
  }
  return softkey::kNoCert;
}

}  // namespace p11
