// Verification of a library's detached signature file.

#include "sm/sigfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base64/base64.h"
#include "ossl/unique_ptr.h"
#include "sm/sm2_asn1.h"
#include "sm/sm2_binding.h"
#include "sm/sm3.h"

namespace {

constexpr size_t kRawSignatureSize = 64;
// Lengths are handled as signed 32-bit numbers: a library must be smaller.
constexpr long long kLargestFile = 0x7FFFFFFFLL;
const char kCertificateHeader[] = "-----BEGIN CERTIFICATE-----";

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// The size of an open file, or -1 when it cannot be told.
long long FileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(file);
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;
  return static_cast<long long>(size);
}

// An open library small enough for the signature check.
bool IsCheckable(const LibraryFile& library) { return library.IsOpen() && library.Size() <= kLargestFile; }

// The library's bytes, as many as it had when it was opened; empty when they
// cannot all be read or are too many.
std::string ReadLibrary(const LibraryFile& library) {
  if (!IsCheckable(library)) return {};
  std::string bytes(static_cast<size_t>(library.Size()), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(library.Descriptor(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// "X|Y" or "X,Y": odd length, the separator in the middle and only there.
bool SplitCoordinates(const std::string& text, std::string& x, std::string& y) {
  if (text.size() % 2 == 0) return false;
  const char middle = text[text.size() / 2];
  if (!((middle == '|' && findcout(text, "|") == 1) ||
        (middle == ',' && findcout(text, ",") == 1))) {
    return false;
  }
  x = text.substr(0, text.size() / 2);
  y = text.substr(text.size() / 2 + 1);
  return true;
}

// The number of a hexadecimal text; null when it does not start with one.
ossl::UniquePtr<BIGNUM> NumberFromHex(const std::string& text) {
  BIGNUM* number = nullptr;
  const int digits = BN_hex2bn(&number, text.c_str());
  ossl::UniquePtr<BIGNUM> owned(number);
  if (digits <= 0) owned.reset();
  return owned;
}

ossl::UniquePtr<EC_KEY> KeyFromCoordinates(const std::string& xText, const std::string& yText) {
  const ossl::UniquePtr<BIGNUM> x = NumberFromHex(xText);
  const ossl::UniquePtr<BIGNUM> y = x ? NumberFromHex(yText) : nullptr;
  if (!y) return nullptr;
  return ossl::UniquePtr<EC_KEY>(EC_KEY_from_BN(x.get(), y.get(), nullptr));
}

ossl::UniquePtr<EC_KEY> KeyFromText(const std::string& text) {
  ossl::UniquePtr<X509> cert;
  if (text.find(kCertificateHeader) != std::string::npos) {
    const ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  } else {
    std::string x, y;
    if (SplitCoordinates(text, x, y)) return KeyFromCoordinates(x, y);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    cert.reset(d2i_X509(nullptr, &bytes, static_cast<long>(text.size())));
  }
  return ossl::UniquePtr<EC_KEY>(EC_KEY_from_X509(cert.get()));
}

// The DER signature as 64 raw bytes; false when it does not decode or a
// number needs more than 32 bytes.
bool RawFromDer(const std::string& der, std::string& raw) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const ossl::UniquePtr<EC_SM2_SIG> sig(d2i_EC_SM2_SIG(nullptr, &bytes, static_cast<long>(der.size())));
  if (!sig) return false;
  unsigned char out[kRawSignatureSize];
  if (BN_bn2binpad(sig->r, out, 32) != 32 || BN_bn2binpad(sig->s, out + 32, 32) != 32) return false;
  raw.assign(reinterpret_cast<const char*>(out), kRawSignatureSize);
  return true;
}

// SM2Verify's check, which may leave entries in the thread's error queue.
bool VerifyWithKeyText(const std::string& message, const std::string& signature,
                       const std::string& key, int mode) {
  const ossl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_SM2_init(KeyFromText(key).release()));
  if (!pkey) return false;
  const ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx) return false;
  EC_KEY_set_flag(ctx.get(), mode);
  return EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) > 0;
}

}  // namespace

size_t findcout(const std::string& text, const std::string& needle) {
  size_t count = 0;
  size_t position = text.find(needle, 0);
  while (position != std::string::npos) {
    ++count;
    position = text.find(needle, position + (needle.empty() ? 1 : needle.size()));
  }
  return count;
}

std::string ReadFile(const std::string& path, const std::string& mode) {
  FilePtr file(std::fopen(path.c_str(), mode.c_str()));
  if (!file) return {};
  const long long size = FileSize(file.get());
  if (size < 0 || size > kLargestFile) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return {};
  }
  return bytes;
}

int SM2Verify(const std::string& message, const std::string& signature, const std::string& key,
              int mode) {
  if (key.empty() || message.empty()) return 0;
  if (signature.size() < kRawSignatureSize) return 0;
  // Whatever OpenSSL reports while parsing is dropped again, so that the
  // thread's error queue is left as it was found.
  ERR_set_mark();
  const int result = VerifyWithKeyText(message, signature, key, mode) ? 1 : 0;
  EVP_sm2_cleanup();
  ERR_pop_to_mark();
  return result;
}

bool VerifyFileBySigFileWith(const std::string& path, int type, const SigFileKeys& keys) {
  return VerifyFileBySigFileWith(LibraryFile(path), type, keys);
}

bool VerifyFileBySigFileWith(const LibraryFile& library, int type, const SigFileKeys& keys) {
  const std::string sigPath = library.Path() + ".sig";
  if (type == 0) {
    // Empty when the library cannot be read or is too large.
    const std::string bytes = ReadLibrary(library);
    const std::string signature = ReadFile(sigPath, "rb");
    return SM2Verify(bytes, signature, std::string(keys.type0Key), 0) == 1;
  }
  if (type != 1) return false;

  // The library is only hashed, straight from the open file.
  if (!IsCheckable(library)) return false;
  unsigned char digest[32] = {};
  if (CSM3::sm3_fd(library.Descriptor(), digest) != 0) return false;
  const std::string message =
      CSM3::string2hex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));

  std::string signature = Base64::decode64(ReadFile(sigPath, "rb"));
  if (signature.size() > kRawSignatureSize) {
    std::string raw;
    if (!RawFromDer(signature, raw)) return false;
    signature = std::move(raw);
  }
  return SM2Verify(message, signature, std::string(keys.certificate), 1) == 1;
}
