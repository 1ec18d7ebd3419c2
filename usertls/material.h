#pragma once

#include <sys/types.h>

#include <string>

// Inside the module: the TLS material in one folder.
namespace usertls {

// The files of the material in a folder (with a trailing "/").
struct MaterialFiles {
  std::string key;          // the service's key, PEM-encrypted, 0600
  std::string certificate;  // the service's certificate, then the local CA's
  std::string anchor;       // the local CA's certificate alone
};
MaterialFiles MaterialFilesIn(const std::string& folder);

enum class MaterialOutcome {
  kKept,     // the material present was usable and stays as it is
  kMade,     // fresh material was written (none, or none usable, was there)
  kRefused,  // the folder is not the user's own (a link, another owner, others may write)
  kFailed,   // the material could not be made or written
};

// Whether the folder holds usable material: the user's own key file (not a
// link, no access for others) that opens with the passphrase, a certificate
// for 127.0.0.1 of that key valid for another 30 days, issued by the anchor,
// a CA certificate valid as long.
bool MaterialUsable(const std::string& folder, const std::string& keyPassphrase);

// Keeps usable material, else makes fresh material in the folder (made with
// mode 0700 when missing, as are its missing parents).  Each file is written
// to a temporary name and renamed into place, so a file is never seen half
// written.  `problem` says why the outcome is kRefused or kFailed.
MaterialOutcome EnsureMaterial(const std::string& folder, const std::string& keyPassphrase, std::string* problem);

// Makes the folder and its missing parents with mode 0700; false (with
// errno) when one cannot be made.
bool MakePrivateFolder(const std::string& folder);

// Writes the text to path atomically: to "path.new" (made afresh with the
// mode, never through a link), flushed to the disk, then renamed over path.
bool WriteAtomically(const std::string& path, const std::string& text, mode_t mode);

// The NSS nickname of the anchor: the common name of its subject,
// kAnchorNicknamePrefix and 16 random hexadecimal digits, different for each
// anchor made (NSS gives all certificates of one subject the same nickname);
// "" when the file holds no such certificate.
inline constexpr char kAnchorNicknamePrefix[] = "Vasquill local CA ";
std::string AnchorNickname(const std::string& anchorPath);

}  // namespace usertls
