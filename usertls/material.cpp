#include "usertls/material.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "ossl/unique_ptr.h"

namespace usertls {
namespace {

constexpr long kValidityDays = 824;     // browsers refuse more than 825 days
constexpr long kRenewalDays = 30;       // renewed when it ends sooner
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kCertificateMode = 0644;

using Key = ossl::UniquePtr<EVP_PKEY>;
using Certificate = ossl::UniquePtr<X509>;
using Bio = ossl::UniquePtr<BIO>;

// The whole of a file opened without following a link, when it is a regular
// file of the effective user that no one else may read or write (with
// privateOnly) or any regular file of the user (without).
bool ReadOwnFile(const std::string& path, bool privateOnly, std::string* contents) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool own = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
             (!privateOnly || (status.st_mode & 077) == 0);
  contents->clear();
  char piece[4096];
  for (ssize_t count; own && (count = read(fd, piece, sizeof piece)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) own = false;
    else contents->append(piece, static_cast<size_t>(count));
  }
  close(fd);
  return own;
}

Bio MemoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The PEM text of what write() puts into a memory BIO; "" on failure.
template <typename Write>
std::string PemText(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return std::string();
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

bool EndsLater(const X509* certificate) {
  time_t renewal = std::time(nullptr) + kRenewalDays * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(certificate), &renewal) > 0 &&
         X509_cmp_time(X509_get0_notBefore(certificate), nullptr) < 0;
}

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ossl::UniquePtr<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

std::string RandomHex(size_t bytes) {
  unsigned char random[16];
  if (bytes > sizeof random || RAND_bytes(random, static_cast<int>(bytes)) != 1) return std::string();
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", random[i]);
    text += digits;
  }
  return text;
}

bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

// A certificate of `key` with a random serial, the given subject common name,
// valid from a minute ago for kValidityDays; issued by itself when issuer is
// null.  The caller adds the extensions and signs it.
Certificate NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  Certificate certificate(X509_new());
  unsigned char serial[16];
  if (!certificate || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  ossl::UniquePtr<BIGNUM> number(BN_bin2bn(serial, sizeof serial, nullptr));
  bool made = number && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) != nullptr;
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  made = made && AddName(subject, "O", "Vasquill") && AddName(subject, "CN", commonName) &&
         X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidityDays, 0, nullptr) != nullptr &&
         X509_set_pubkey(certificate.get(), key) == 1;
  return made ? std::move(certificate) : nullptr;
}

// The local CA: it may issue certificates for 127.0.0.1 and localhost alone
// (critical name constraints), and no CA below it.
Certificate MakeAnchor(EVP_PKEY* key) {
  Certificate anchor = NewCertificate(key, kAnchorNicknamePrefix + RandomHex(8), nullptr);
  bool made = anchor && AddExtension(anchor.get(), anchor.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
              AddExtension(anchor.get(), anchor.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              AddExtension(anchor.get(), anchor.get(), NID_name_constraints,
                           "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost") &&
              AddExtension(anchor.get(), anchor.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(anchor.get(), key, EVP_sha256()) > 0;
  return made ? std::move(anchor) : nullptr;
}

Certificate MakeServerCertificate(EVP_PKEY* key, X509* anchor, EVP_PKEY* anchorKey) {
  Certificate certificate = NewCertificate(key, "127.0.0.1", anchor);
  bool made = certificate &&
              AddExtension(certificate.get(), anchor, NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(certificate.get(), anchor, NID_key_usage, "critical,digitalSignature") &&
              AddExtension(certificate.get(), anchor, NID_ext_key_usage, "serverAuth") &&
              AddExtension(certificate.get(), anchor, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
              AddExtension(certificate.get(), anchor, NID_authority_key_identifier, "keyid:always") &&
              X509_sign(certificate.get(), anchorKey, EVP_sha256()) > 0;
  return made ? std::move(certificate) : nullptr;
}

// Why the folder is not the user's own ("" when it is).
std::string FolderProblem(const std::string& folder) {
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0) return "cannot examine " + folder + ": " + std::strerror(errno);
  if (S_ISLNK(status.st_mode)) return folder + " is a symbolic link";
  if (!S_ISDIR(status.st_mode)) return folder + " is not a folder";
  if (status.st_uid != geteuid()) return folder + " belongs to another user";
  if ((status.st_mode & 022) != 0) return "others may write to " + folder;
  return std::string();
}

}  // namespace

bool WriteAtomically(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());  // left by an interrupted earlier write
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = true;
  for (size_t done = 0; written && done < text.size();) {
    ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<size_t>(count);
  }
  written = fsync(fd) == 0 && written;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool MakePrivateFolder(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    struct stat status {};
    if (mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST && lstat(part.c_str(), &status) != 0) return false;
    if (slash == std::string::npos) return true;
  }
}

MaterialFiles MaterialFilesIn(const std::string& folder) {
  return {folder + "server.key", folder + "server.crt", folder + "anchor.crt"};
}

bool MaterialUsable(const std::string& folder, const std::string& keyPassphrase) {
  const MaterialFiles files = MaterialFilesIn(folder);
  std::string keyText, chainText, anchorText;
  if (!ReadOwnFile(files.key, true, &keyText) || !ReadOwnFile(files.certificate, false, &chainText) ||
      !ReadOwnFile(files.anchor, false, &anchorText)) {
    return false;
  }
  Bio keyBio = MemoryBio(keyText), chainBio = MemoryBio(chainText), anchorBio = MemoryBio(anchorText);
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>(keyPassphrase.c_str())));
  Certificate certificate(PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr));
  Certificate chained(PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr));
  Certificate anchor(PEM_read_bio_X509(anchorBio.get(), nullptr, nullptr, nullptr));
  if (!key || !certificate || !chained || !anchor) return false;
  EVP_PKEY* anchorKey = X509_get0_pubkey(anchor.get());
  return X509_check_private_key(certificate.get(), key.get()) == 1 && X509_cmp(chained.get(), anchor.get()) == 0 &&
         anchorKey && X509_verify(certificate.get(), anchorKey) == 1 && X509_check_ca(anchor.get()) == 1 &&
         X509_check_ip_asc(certificate.get(), "127.0.0.1", 0) == 1 && EndsLater(certificate.get()) &&
         EndsLater(anchor.get()) && !AnchorNickname(files.anchor).empty();
}

MaterialOutcome EnsureMaterial(const std::string& folder, const std::string& keyPassphrase, std::string* problem) {
  if (folder.empty() || folder[0] != '/' || folder.back() != '/') {
    *problem = "the user's home folder is unknown";
    return MaterialOutcome::kFailed;
  }
  const std::string bare = folder.substr(0, folder.size() - 1);
  if (!MakePrivateFolder(bare)) {
    *problem = "cannot make " + bare + ": " + std::strerror(errno);
    return MaterialOutcome::kFailed;
  }
  if (std::string why = FolderProblem(bare); !why.empty()) {
    *problem = why;
    return MaterialOutcome::kRefused;
  }
  if (MaterialUsable(folder, keyPassphrase)) return MaterialOutcome::kKept;

  // The local CA's key signs the service's certificate and is freed (and its
  // memory cleared) right after: nothing else can ever be issued under it.
  Key key(EVP_EC_gen("P-256"));
  Certificate anchor, certificate;
  {
    Key anchorKey(EVP_EC_gen("P-256"));
    if (key && anchorKey) anchor = MakeAnchor(anchorKey.get());
    if (anchor) certificate = MakeServerCertificate(key.get(), anchor.get(), anchorKey.get());
  }
  if (!certificate || keyPassphrase.empty()) {
    *problem = keyPassphrase.empty() ? "the built-in passphrase text yields an empty passphrase"
                                     : "cannot make a key and its certificate";
    return MaterialOutcome::kFailed;
  }
  const std::string anchorText = PemText([&](BIO* bio) { return PEM_write_bio_X509(bio, anchor.get()) == 1; });
  const std::string certificateText =
      PemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; }) + anchorText;
  std::string keyText = PemText([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), keyPassphrase.data(),
                                         static_cast<int>(keyPassphrase.size()), nullptr, nullptr) == 1;
  });
  const MaterialFiles files = MaterialFilesIn(folder);
  const bool written = !anchorText.empty() && !keyText.empty() &&
                       WriteAtomically(files.anchor, anchorText, kCertificateMode) &&
                       WriteAtomically(files.certificate, certificateText, kCertificateMode) &&
                       WriteAtomically(files.key, keyText, kKeyMode);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!written) {
    *problem = "cannot write the TLS material into " + bare + ": " + std::strerror(errno);
    return MaterialOutcome::kFailed;
  }
  int folderFd = open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);  // the renames, too, reach the disk
    close(folderFd);
  }
  return MaterialOutcome::kMade;
}

std::string AnchorNickname(const std::string& anchorPath) {
  std::string text;
  if (!ReadOwnFile(anchorPath, false, &text)) return std::string();
  Bio bio = MemoryBio(text);
  Certificate anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!anchor) return std::string();
  char name[256] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(anchor.get()), NID_commonName, name, sizeof name) <= 0) {
    return std::string();
  }
  const std::string nickname = name;
  return nickname.rfind(kAnchorNicknamePrefix, 0) == 0 ? nickname : std::string();
}

}  // namespace usertls
