#include "softkey/batch_sign.h"

#include "softkey/crypto.h"

namespace softkey {

int32_t ChooseBySubject(const char* dn, const std::vector<ossl::UniquePtr<X509>>& certificates, size_t* chosen) {
  if (dn == nullptr) return kInvalidArgument;
  std::string_view wanted = dn;
  ossl::UniquePtr<X509_NAME> name;
  if (wanted.find_first_not_of(' ') != std::string_view::npos) {
    name = ParseName(wanted);
    if (!name) return kCertNotSelected;
  } else if (certificates.size() != 1) {
    return kCertNotSelected;
  }
  for (size_t i = 0; i < certificates.size(); ++i) {
    if (!name || X509_NAME_cmp(X509_get_subject_name(certificates[i].get()), name.get()) == 0) {
      *chosen = i;
      return kOk;
    }
  }
  return kCertNotSelected;
}

}  // namespace softkey
