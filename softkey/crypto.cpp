/*
 * Wraps OpenSSL for an SM2 key store: it creates, imports and exports SM2 keys as DER, parses and
 * prints X.509 names, builds SM2/SM3-signed certificate requests, reads certificates from PEM,
 * base64 or comma lists, and signs and decrypts. The PIN path runs DerivePinKey (PBKDF2 or scrypt,
 * with parameters that PinKdfAcceptable can vet), then PinVerifier and KeyEncryptionKey turn the
 * 32 derived bytes into two separate HMAC-SHA-256 values, and Seal/Unseal use the second for
 * AES-256-GCM. Parsers report bad or trailing input by returning an empty pointer, empty vector or
 * nullopt; only randomness, digest, HMAC, KDF and sealing failures throw.
 */
#include "softkey/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "softkey/text.h"

namespace softkey {
namespace {

// Reinterprets the view's storage without copying, so the pointer is only valid while the viewed
// data lives.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A digest-sign context for SM2/SM3 with the default identifier.
ossl::UniquePtr<EVP_MD_CTX> Sm2SignContext(EVP_PKEY* key) {
  ossl::UniquePtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md) return {};
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx receives the key context owned by md, so it is not freed here; it exists only after this
  // init, which is why the identifier is set afterwards.
  if (EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr) != 1) return {};
  if (EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId.data(), kSm2DefaultId.size()) != 1) return {};
  return md;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Assumes c already passed IsHexDigit; for example 'B' lowers to 'b' and gives 'b' - 'a' + 10 =
// 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// The attribute of a name type, or NID_undef.
int AttributeNid(std::string type) {
  std::string upper = type;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both spellings map to the PKCS#9 email attribute, matching the "E" that FormatName prints, so
  // names round-trip.
  if (upper == "E" || upper == "EMAIL") return NID_pkcs9_emailAddress;
  // The exact text is tried first so long names such as "commonName" still resolve; the
  // upper-cased retry lets "cn" match "CN".
  int nid = OBJ_txt2nid(type.c_str());
  if (nid == NID_undef) nid = OBJ_txt2nid(upper.c_str());
  return nid;
}

// Trims unescaped spaces; escaped flags the characters that came escaped.
void TrimUnescaped(std::string& text, std::vector<bool>& escaped) {
  // escaped must be as long as text; an escaped space counts as content and stops the trim.
  size_t begin = 0;
  while (begin < text.size() && text[begin] == ' ' && !escaped[begin]) ++begin;
  size_t end = text.size();
  while (end > begin && text[end - 1] == ' ' && !escaped[end - 1]) --end;
  text = text.substr(begin, end - begin);
  // Keeps the flags aligned with the shortened text.
  escaped = std::vector<bool>(escaped.begin() + begin, escaped.begin() + end);
}

}  // namespace

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // Zero bytes returns an empty string without asking the generator; a generator failure throws
  // instead of returning weak bytes.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("RAND_bytes");
  }
  return bytes;
}

ossl::UniquePtr<EVP_PKEY> GenerateSm2Key() {
  // Yields a null pointer if key generation fails.
  return ossl::UniquePtr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

bool IsSm2Key(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "SM2"); }

std::string PrivateKeyDer(const EVP_PKEY* key) {
  // Produces an unencrypted PKCS#8 structure; an empty string signals failure.
  ossl::UniquePtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return {};
  return ToDer(p8.get(), i2d_PKCS8_PRIV_KEY_INFO);
}

ossl::UniquePtr<EVP_PKEY> ParsePrivateKeyDer(std::string_view der) {
  const unsigned char* p = Bytes(der);
  ossl::UniquePtr<PKCS8_PRIV_KEY_INFO> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i advances p past what it consumed, so any bytes left after the structure reject the input.
  if (!p8 || p != Bytes(der) + der.size()) return {};
  ossl::UniquePtr<EVP_PKEY> key(EVP_PKCS82PKEY(p8.get()));
  // A well-formed key of another type, such as a P-256 EC key, is also rejected.
  if (!IsSm2Key(key.get())) return {};
  return key;
}

std::string PublicKeyDer(const EVP_PKEY* key) { return ToDer(key, i2d_PUBKEY); }

ossl::UniquePtr<EVP_PKEY> ParsePublicKeyDer(std::string_view der) {
  const unsigned char* p = Bytes(der);
  ossl::UniquePtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // Same trailing-byte and SM2-only rules as the private key parser.
  if (!key || p != Bytes(der) + der.size() || !IsSm2Key(key.get())) return {};
  return key;
}

bool SamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) {
  // Compares key material and parameters; a null on either side gives false rather than an error.
  return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

// scalar is a 32-byte big-endian private value; the public point d·G is derived here so the
// resulting key holds both halves.
ossl::UniquePtr<EVP_PKEY> Sm2KeyFromScalar(std::string_view scalar) {
  if (scalar.size() != 32) return {};
  ossl::UniquePtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::UniquePtr<BN_CTX> bnCtx(BN_CTX_new());
  ossl::UniquePtr<BIGNUM> d(BN_bin2bn(Bytes(scalar), static_cast<int>(scalar.size()), nullptr));
  ossl::UniquePtr<BIGNUM> limit(BN_new());
  if (!group || !bnCtx || !d || !limit) return {};
  // 1 <= d <= n - 2 (SM2 needs 1 + d invertible).
  if (!BN_copy(limit.get(), EC_GROUP_get0_order(group.get())) || !BN_sub_word(limit.get(), 2)) return {};
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) > 0) return {};
  ossl::UniquePtr<EC_POINT> point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1) return {};
  // 65 bytes is the uncompressed form: one prefix byte plus two 32-byte coordinates.
  unsigned char pub[65];
  size_t pubLength = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub,
                                        sizeof pub, bnCtx.get());
  if (pubLength != sizeof pub) return {};
  ossl::UniquePtr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  // The group name, private scalar and public point together describe a full key pair for
  // EVP_PKEY_fromdata.
  if (!build ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pubLength)) {
    return {};
  }
  ossl::UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return {};
  }
  return ossl::UniquePtr<EVP_PKEY>(raw);
}

// Reads comma-separated RDNs where "+" joins attributes into one RDN, e.g. "CN=a+O=b,C=CN" gives
// two RDNs, the first holding two entries; backslash escapes take either two hex digits or one
// literal character.
ossl::UniquePtr<X509_NAME> ParseName(std::string_view text) {
  ossl::UniquePtr<X509_NAME> name(X509_NAME_new());
  if (!name) return {};
  size_t i = 0;
  // false for the first entry and after ",", so add_entry gets set 0 and opens a new RDN; after
  // "+" it gets -1 and joins the previous one.
  bool sameRdn = false;
  bool any = false;
  while (true) {
    // One "type=value" up to an unescaped "," or "+".
    std::string type;
    while (i < text.size() && text[i] != '=' && text[i] != ',' && text[i] != '+') type += text[i++];
    // A type cut short by "," or "+", or text that ends before "=", is rejected.
    if (i >= text.size() || text[i] != '=') return {};
    ++i;
    std::string value;
    std::vector<bool> escaped;
    char end = '\0';
    while (i < text.size()) {
      char c = text[i];
      if (c == ',' || c == '+') {
        end = c;
        ++i;
        break;
      }
      if (c == '\\') {
        if (i + 1 >= text.size()) return {};
        // "\2C" decodes to a raw ',' byte; hex escapes can also build multi-byte UTF-8 sequences,
        // which IsCleanUtf8 checks later.
        if (i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
          value += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
          i += 3;
        } else {
          value += text[i + 1];
          i += 2;
        }
        escaped.push_back(true);
        continue;
      }
      value += c;
      escaped.push_back(false);
      ++i;
    }
    // Trim the type's spaces and the value's unescaped ones.
    size_t tb = type.find_first_not_of(' ');
    size_t te = type.find_last_not_of(' ');
    // An empty or all-space type rejects the whole name.
    if (tb == std::string::npos) return {};
    type = type.substr(tb, te - tb + 1);
    TrimUnescaped(value, escaped);
    // Empty values after trimming, and values that fail IsCleanUtf8, reject the whole name.
    if (value.empty() || !IsCleanUtf8(value)) return {};
    int nid = AttributeNid(type);
    if (nid == NID_undef) return {};
    if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8, Bytes(value),
                                   static_cast<int>(value.size()), -1, sameRdn ? -1 : 0) != 1) {
      // Clears the queued OpenSSL error so it cannot be mistaken for a later failure by code that
      // inspects the error queue.
      ERR_clear_error();
      return {};
    }
    any = true;
    // end stays '\0' only when the value ran to the end of the text.
    if (end == '\0') break;
    sameRdn = end == '+';
    // Input such as "CN=a," or "CN=a+" is rejected instead of ignoring the empty last entry.
    if (i >= text.size()) return {};  // a trailing separator
  }
  if (!any) return {};
  return name;
}

// Writes entries in stored order, using "+" between entries with the same RDN index and ","
// otherwise, with escapes ParseName can read back.
std::string FormatName(const X509_NAME* name) {
  std::string text;
  int previousSet = -1;
  int count = X509_NAME_entry_count(name);
  for (int k = 0; k < count; ++k) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, k);
    int set = X509_NAME_ENTRY_set(entry);
    if (k > 0) text += set == previousSet ? '+' : ',';
    previousSet = set;
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    int nid = OBJ_obj2nid(object);
    if (nid != NID_undef && OBJ_nid2sn(nid) != nullptr) {
      // Email prints as "E" to match AttributeNid; unknown objects fall to the dotted numeric form
      // below.
      text += nid == NID_pkcs9_emailAddress ? "E" : OBJ_nid2sn(nid);
    } else {
      char oid[128];
      // Flag 1 forces the numeric OID instead of a name.
      OBJ_obj2txt(oid, sizeof oid, object, 1);
      text += oid;
    }
    text += '=';
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // An entry whose value cannot convert to UTF-8 is emitted as "type=" with no value.
    if (length < 0) {
      ERR_clear_error();
      continue;
    }
    std::string_view value(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    for (size_t j = 0; j < value.size(); ++j) {
      unsigned char c = value[j];
      // Leading and trailing spaces are escaped so ParseName's trimming does not drop them; a lone
      // space is escaped too.
      bool edgeSpace = c == ' ' && (j == 0 || j + 1 == value.size());
      if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
          c == '=' || (c == '#' && j == 0) || edgeSpace) {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        text += '\\';
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
      } else {
        text += static_cast<char>(c);
      }
    }
    OPENSSL_free(utf8);
  }
  return text;
}

std::string MakeRequest(EVP_PKEY* key, const X509_NAME* subject) {
  ossl::UniquePtr<X509_REQ> req(X509_REQ_new());
  // Version value 0 is PKCS#10 version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1) {
    return {};
  }
  // key must hold the private half; the request is signed with SM2/SM3 under the default
  // identifier, and any failure returns an empty string.
  ossl::UniquePtr<EVP_MD_CTX> md = Sm2SignContext(key);
  if (!md || X509_REQ_sign_ctx(req.get(), md.get()) <= 0) return {};
  return ToDer(req.get(), i2d_X509_REQ);
}

ossl::UniquePtr<X509> ParseCertificateDer(std::string_view der) {
  const unsigned char* p = Bytes(der);
  ossl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate reject the input.
  if (!cert || p != Bytes(der) + der.size()) return {};
  return cert;
}

ossl::UniquePtr<X509> ParseCertificate(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  text.remove_prefix(begin);
  // PEM mode reads only the first certificate; anything after it is ignored.
  if (text.substr(0, 10) == "-----BEGIN") {
    ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return {};
    ossl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // Clears PEM errors whether or not a certificate was read.
    ERR_clear_error();
    return cert;
  }
  // Without a PEM header the text is treated as base64 of DER; an empty decode fails.
  std::optional<std::string> der = Base64Decode(text);
  if (!der || der->empty()) return {};
  return ParseCertificateDer(*der);
}

std::vector<ossl::UniquePtr<X509>> ParseCertificateBatch(std::string_view text) {
  std::vector<ossl::UniquePtr<X509>> certs;
  // Any PEM header anywhere switches the whole input to PEM mode.
  if (text.find("-----BEGIN") != std::string_view::npos) {
    ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return {};
    while (true) {
      ossl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      certs.push_back(std::move(cert));
    }
    // The loop always ends on a failed read; the last error tells whether it was simply out of
    // blocks (no start line) or hit a damaged block, which rejects the whole batch.
    unsigned long error = ERR_peek_last_error();
    bool cleanEnd = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (!cleanEnd) return {};
    return certs;
  }
  size_t start = 0;
  // Using <= keeps a trailing empty piece, so "A," fails on the empty second part instead of
  // silently giving one certificate.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ossl::UniquePtr<X509> cert = ParseCertificate(part);
    // One bad piece discards every certificate already parsed.
    if (!cert) return {};
    certs.push_back(std::move(cert));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return certs;
}

std::string CertificateDer(X509* cert) { return ToDer(cert, i2d_X509); }

std::string FormatTime(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char text[64];
  // tm_year counts from 1900 and tm_mon from zero, hence the adjustments; the result is a UTC
  // year-month-dayThh:mm:ssZ string, or empty if the time is null or unreadable.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::optional<int64_t> RemainingDays(X509* cert) {
  int days = 0;
  int seconds = 0;
  // A null first time means the difference is measured from the current time to notAfter.
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)) != 1) return std::nullopt;
  int64_t total = int64_t(days) * 86400 + seconds;
  int64_t whole = total / 86400;
  // Rounds toward negative infinity: one hour past expiry gives days 0, seconds -3600, whole 0,
  // then -1, so any expired certificate reports a negative count.
  if (total % 86400 < 0) --whole;
  return whole;
}

std::string SerialNumberHex(X509* cert) {
  ossl::UniquePtr<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  // BN_bn2hex gives upper-case digits with no prefix.
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return {};
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

std::optional<std::string> SignMessage(EVP_PKEY* key, std::string_view message) {
  ossl::UniquePtr<EVP_MD_CTX> md = Sm2SignContext(key);
  if (!md) return std::nullopt;
  size_t length = 0;
  // The first call with a null buffer only reports the maximum size; the signature is DER and can
  // be shorter, hence the resize.
  if (EVP_DigestSign(md.get(), nullptr, &length, Bytes(message), message.size()) != 1) return std::nullopt;
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, Bytes(message),
                     message.size()) != 1) {
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

std::optional<std::string> SignDigest(EVP_PKEY* key, std::string_view digest) {
  // Signs the 32 bytes as given; no hashing or identifier step is applied, so the caller supplies
  // the finished digest.
  if (digest.size() != 32) return std::nullopt;
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::nullopt;
  size_t length = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, Bytes(digest), digest.size()) != 1) return std::nullopt;
  std::string signature(length, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, Bytes(digest),
                    digest.size()) != 1) {
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

std::optional<std::string> Sm2Decrypt(EVP_PKEY* key, std::string_view ciphertext) {
  ossl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return std::nullopt;
  size_t length = 0;
  // Errors are cleared on both failures so a bad ciphertext leaves nothing queued.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, Bytes(ciphertext), ciphertext.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string plaintext(length, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                       Bytes(ciphertext), ciphertext.size()) != 1) {
    ERR_clear_error();
    // Any partial plaintext is wiped before the buffer is released.
    Wipe(plaintext);
    return std::nullopt;
  }
  plaintext.resize(length);
  return plaintext;
}

bool PinKdfAcceptable(const PinKdf& kdf) {
  // PBKDF2 needs 1,000 to 100,000,000 iterations; every other kind is judged by the scrypt rules
  // below.
  if (kdf.kind == PinKdf::Kind::kPbkdf2) return kdf.cost >= 1000 && kdf.cost <= 100000000;
  // scrypt N must be a power of two of at least 1024, and 128·N·r bytes must fit in 1 GiB: N =
  // 16384, r = 8 needs 16 MiB; N = 2^20 with r = 8 is exactly 1 GiB and still allowed.
  bool powerOfTwo = kdf.cost >= 1024 && (kdf.cost & (kdf.cost - 1)) == 0;
  return powerOfTwo && kdf.blockSize >= 1 && kdf.parallelism >= 1 && kdf.parallelism <= 16 &&
         128 * kdf.cost * kdf.blockSize <= (uint64_t{1} << 30);
}

std::string DerivePinKey(std::string_view pin, std::string_view salt, const PinKdf& kdf) {
  // Both branches produce 32 bytes.
  std::string derived(32, '\0');
  auto* out = reinterpret_cast<unsigned char*>(derived.data());
  if (kdf.kind == PinKdf::Kind::kPbkdf2) {
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), Bytes(salt), static_cast<int>(salt.size()),
                          static_cast<int>(kdf.cost), EVP_sha256(), static_cast<int>(derived.size()), out) != 1) {
      throw std::runtime_error("PBKDF2");
    }
    return derived;
  }
  ossl::UniquePtr<EVP_KDF> method(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  ossl::UniquePtr<EVP_KDF_CTX> ctx(
      method ? EVP_KDF_CTX_new(method.get()) : nullptr);
  // The parameter list stores pointers to these sized locals, so they must outlive the derive
  // call.
  uint64_t n = kdf.cost;
  uint32_t r = kdf.blockSize;
  uint32_t p = kdf.parallelism;
  // Pin and salt are referenced, not copied; the const_cast only suits the parameter type, as
  // derivation reads them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(pin.data()), pin.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_KDF_derive(ctx.get(), out, derived.size(), params) != 1) {
    ERR_clear_error();
    throw std::runtime_error("scrypt");
  }
  return derived;
}

std::string Sm3(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SM3 output is 32 bytes; failure throws.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sm3(), nullptr) != 1) throw std::runtime_error("SM3");
  return std::string(reinterpret_cast<char*>(digest), length);
}

namespace {

// HMAC-SHA-256 with the secret as key and a fixed label as message, so different labels give
// unrelated 32-byte values from one derived secret.
std::string LabelledHmac(std::string_view key, std::string_view label) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(label), label.size(), out, &length) ==
      nullptr) {
    throw std::runtime_error("HMAC");
  }
  std::string result(reinterpret_cast<char*>(out), length);
  // Clears the stack copy of the output; only the returned string keeps it.
  OPENSSL_cleanse(out, sizeof out);
  return result;
}

}  // namespace

std::string PinVerifier(std::string_view derived) {
  return LabelledHmac(derived, "vasquill-softkey pin verifier");
}

std::string KeyEncryptionKey(std::string_view derived) {
  return LabelledHmac(derived, "vasquill-softkey key encryption");
}

std::string Seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  // A fresh random 12-byte nonce per call; it is stored in front of the output.
  std::string nonce = RandomBytes(12);
  ossl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  std::string sealed = nonce;
  // Layout is nonce(12) ‖ ciphertext(same length as plaintext) ‖ tag(16), so 32 bytes of plaintext
  // seal to 60; aad is authenticated but not stored, and Unseal needs the same value.
  sealed.resize(12 + plaintext.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A key that is not 32 bytes throws, unlike Unseal, which returns nullopt.
  if (!ctx || key.size() != 32 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + 12, &length, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + 12 + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plaintext.size()) != 1) {
    throw std::runtime_error("AES-GCM");
  }
  return sealed;
}

std::optional<std::string> Unseal(std::string_view key, std::string_view sealed, std::string_view aad) {
  // 28 bytes is the minimum and decrypts to an empty plaintext.
  if (key.size() != 32 || sealed.size() < 12 + 16) return std::nullopt;
  size_t bodyLength = sealed.size() - 12 - 16;
  std::string plaintext(bodyLength, '\0');
  ossl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  // The tag is copied because the set-tag control takes a mutable pointer.
  std::string tag(sealed.substr(12 + bodyLength));
  // The nonce is read from the first 12 bytes; a wrong key, wrong aad or altered data makes the
  // final step fail on the tag check.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(sealed)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &length, Bytes(sealed) + 12, static_cast<int>(bodyLength)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + length, &length) == 1;
  if (!ok) {
    Wipe(plaintext);
    return std::nullopt;
  }
  return plaintext;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the byte contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace softkey
