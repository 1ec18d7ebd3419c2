/*
 * Keeps each virtual key as a text file named after its serial in the store folder, and lists,
 * reads and rewrites those files. SerializeRecord turns a KeyRecord into a header, name=value
 * lines and a closing SHA-256 line. ParseRecord reverses this and refuses any missing, duplicate,
 * unknown or out-of-range field. LoadRecord reads a file and hands it to ParseRecord; SaveRecord
 * writes SerializeRecord's text to a temporary file, fsyncs it and renames it over the store.
 * WriteLock serialises writers with flock on the folder's ".lock" file and, on taking it, deletes
 * temporary files that interrupted saves left behind.
 */
#include "softkey/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>

#include "platform/product_paths.h"
#include "softkey/errors.h"
#include "softkey/text.h"

namespace softkey {
namespace {

// First line of every store file; ParseRecord compares it byte for byte, so changing it makes
// every existing store read as corrupt.
constexpr std::string_view kHeader = "vasquill-softkey-store 1";
constexpr std::string_view kSuffix = ".key";
// Temporary names are "." + serial + this mark + six mkostemp characters; the leading dot keeps
// them out of ListSerials, and Acquire finds leftovers by this mark.
constexpr std::string_view kTemporaryMark = ".key.tmp-";

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Gives 64 upper-case hex digits for the 32-byte digest, or an empty string when EVP_Digest
  // fails.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), length));
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked; the loop drops what was written and retries, and
    // restarts after EINTR, so true means every byte reached the kernel.
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void SyncFolder(const std::string& path) {
  // An empty path stands for the root, which MakeFolders passes when it creates a folder directly
  // under "/", e.g. "/a" gives parent "". Failures to open or sync are ignored.
  int fd = open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// mkdir -p with mode 0700 for what it creates; a folder made here reaches
// the disk with its parent's entry.
bool MakeFolders(const std::string& path) {
  // Searching from index 1 skips a leading "/"; each prefix is made in turn, e.g. "/h/u/s" tries
  // "/h", "/h/u", then "/h/u/s" once find returns npos and substr takes the whole path.
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty()) {
      // Only a folder created here syncs its parent; EEXIST lets existing prefixes pass.
      if (mkdir(part.c_str(), 0700) == 0) {
        SyncFolder(part.substr(0, part.rfind('/')));
      } else if (errno != EEXIST) {
        return false;
      }
    }
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  // This stat rejects a last component that exists as a file, which EEXIST alone would let
  // through.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* value) {
  int64_t parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be consumed, so "12x" fails at the "x", and empty text is refused
  // outright; values beyond int64 fail inside from_chars.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool IsToken(std::string_view text) {
  // Used for charset and language: 1 to 32 of letters, digits, "-" and "_", so "UTF-8" and "zh_CN"
  // pass.
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The PIN's derivation: "pin.scrypt=N,r,p", or "pin.iterations=I" of a store
// made before scrypt (PBKDF2).
template <typename Take>
bool TakePinKdf(Take& take, PinKdf* kdf) {
  std::string text;
  PinKdf parsed;
  // "N,r,p": the first two values end at a comma and the third takes the rest, each 1 to
  // UINT32_MAX. "16384,8,1" gives cost 16384, block size 8, parallelism 1; "16384,8" fails when
  // the second find returns npos.
  if (take("pin.scrypt", &text)) {
    int64_t values[3] = {0, 0, 0};
    std::string_view rest = text;
    for (size_t i = 0; i < 3; ++i) {
      size_t end = i < 2 ? rest.find(',') : rest.size();
      if (end == std::string_view::npos || !ParseInteger(rest.substr(0, end), 1, UINT32_MAX, &values[i])) return false;
      rest.remove_prefix(i < 2 ? end + 1 : end);
    }
    parsed = {PinKdf::Kind::kScrypt, static_cast<uint64_t>(values[0]), static_cast<uint32_t>(values[1]),
              static_cast<uint32_t>(values[2])};
    // Both forms at once are refused rather than one being ignored.
    if (take("pin.iterations", &text)) return false;  // one derivation only
  } else {
    int64_t iterations = 0;
    if (!take("pin.iterations", &text) || !ParseInteger(text, 1, UINT32_MAX, &iterations)) return false;
    parsed = {PinKdf::Kind::kPbkdf2, static_cast<uint64_t>(iterations), 0, 0};
  }
  // *kdf is written only after the parsed parameters also pass PinKdfAcceptable.
  if (!PinKdfAcceptable(parsed)) return false;
  *kdf = parsed;
  return true;
}

}  // namespace

bool IsValidSerial(std::string_view serial) {
  // Refusing a leading "." also keeps ".lock", temporary files and ".." out of the serials.
  if (serial.empty() || serial.size() > kSerialMaxBytes || serial[0] == '.') return false;
  return std::all_of(serial.begin(), serial.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::string StoreFolder() { return platform::SoftKeyStoreDirectory(); }

int32_t ListSerials(std::vector<std::string>* found) {
  std::vector<std::string> serials;
  std::string folder = StoreFolder();
  if (folder.empty()) return kStoreIo;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    // A missing folder means no key exists yet, so the list is empty and the call succeeds; on
    // kStoreIo *found is left as it was.
    if (errno != ENOENT) return kStoreIo;
    found->clear();
    return kOk;
  }
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    // Keeps only names of the form serial + ".key" with a valid serial; a bare ".key" fails the
    // size check.
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    std::string_view serial = name.substr(0, name.size() - kSuffix.size());
    if (!IsValidSerial(serial)) continue;
    // DT_UNKNOWN is let through because not every file system fills d_type; LoadRecord's fstat
    // rejects non-regular files later.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    serials.emplace_back(serial);
  }
  closedir(dir);
  // readdir order is unspecified; sorting gives callers a stable order.
  std::sort(serials.begin(), serials.end());
  *found = std::move(serials);
  return kOk;
}

// ParseRecord finds fields by name, so their order here is not relied on. Label, keys and slot
// data are Base64 and salt and verifier hex, so no value can hold a newline that would split a
// line.
std::string SerializeRecord(const KeyRecord& record) {
  std::string text(kHeader);
  text += '\n';
  auto line = [&text](std::string_view name, std::string_view value) {
    text += name;
    text += '=';
    text += value;
    text += '\n';
  };
  line("serial", record.serial);
  line("created", std::to_string(record.created));
  line("label", Base64Encode(record.label));
  line("charset", record.charset);
  line("language", record.language);
  // Every kind other than kPbkdf2 is written as scrypt's three numbers.
  if (record.pin.kdf.kind == PinKdf::Kind::kPbkdf2) {
    line("pin.iterations", std::to_string(record.pin.kdf.cost));
  } else {
    line("pin.scrypt", std::to_string(record.pin.kdf.cost) + "," + std::to_string(record.pin.kdf.blockSize) + "," +
                           std::to_string(record.pin.kdf.parallelism));
  }
  line("pin.salt", HexEncode(record.pin.salt));
  line("pin.verifier", HexEncode(record.pin.verifier));
  line("pin.tries", std::to_string(record.pin.triesLeft));
  line("pin.default", record.pin.isDefault ? "1" : "0");
  auto pair = [&line](std::string_view prefix, const KeyPair& keys, bool withCertificate) {
    if (!keys.Present()) return;
    std::string name(prefix);
    line(name + ".public", Base64Encode(keys.publicKey));
    line(name + ".private", Base64Encode(keys.sealedPrivateKey));
    // The certificate and its registered flag are written together, only when a certificate
    // exists; the pending pair never writes one.
    if (withCertificate && !keys.certificate.empty()) {
      line(name + ".certificate", Base64Encode(keys.certificate));
      line(name + ".registered", keys.registered ? "1" : "0");
    }
  };
  pair("sign", record.sign, true);
  pair("pending", record.pending, false);
  pair("encryption", record.encryption, true);
  for (size_t slot = 0; slot < kDataSlots; ++slot) {
    if (!record.data[slot].empty()) line("data." + std::to_string(slot), Base64Encode(record.data[slot]));
  }
  // The checksum covers the header and every line with its newline, exactly the body that
  // ParseRecord hashes.
  std::string check = Sha256Hex(text);
  line("sha256", check);
  return text;
}

int32_t ParseRecord(std::string_view text, std::string_view serial, KeyRecord* record) {
  // The last line is the checksum of everything before it.
  if (text.size() < 2 || text.back() != '\n') return kStoreCorrupt;
  // Searching from size-2 skips the final newline and finds where the checksum line starts; a
  // one-line text has no such start and is refused.
  size_t lastStart = text.rfind('\n', text.size() - 2);
  if (lastStart == std::string_view::npos) return kStoreCorrupt;
  std::string_view body = text.substr(0, lastStart + 1);
  // last drops the final newline, while body keeps its own, since SerializeRecord hashed it.
  std::string_view last = text.substr(lastStart + 1, text.size() - lastStart - 2);
  if (last.substr(0, 7) != "sha256=" || last.substr(7) != Sha256Hex(body)) return kStoreCorrupt;
  if (body.substr(0, kHeader.size() + 1) != std::string(kHeader) + "\n") return kStoreCorrupt;
  body.remove_prefix(kHeader.size() + 1);

  std::map<std::string, std::string, std::less<>> fields;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view row = body.substr(0, end);
    body.remove_prefix(end + 1);
    size_t equals = row.find('=');
    // A row needs a non-empty name; the value may be empty and may itself contain "=".
    if (equals == std::string_view::npos || equals == 0) return kStoreCorrupt;
    // emplace fails on a repeated name, so a duplicate field makes the text corrupt.
    if (!fields.emplace(std::string(row.substr(0, equals)), std::string(row.substr(equals + 1))).second) {
      return kStoreCorrupt;
    }
  }
  // Moving the value out and erasing the entry leaves, at the end, only fields no step asked for.
  auto take = [&fields](std::string_view name, std::string* value) {
    auto it = fields.find(name);
    if (it == fields.end()) return false;
    *value = std::move(it->second);
    fields.erase(it);
    return true;
  };
  auto takeBase64 = [&take](std::string_view name, std::string* value) {
    std::string text;
    if (!take(name, &text)) return false;
    std::optional<std::string> bytes = Base64Decode(text);
    if (!bytes) return false;
    *value = std::move(*bytes);
    return true;
  };
  auto takeHex = [&take](std::string_view name, std::string* value, size_t size) {
    std::string text;
    if (!take(name, &text)) return false;
    std::optional<std::string> bytes = HexDecode(text);
    if (!bytes || bytes->size() != size) return false;
    *value = std::move(*bytes);
    return true;
  };
  auto takeInteger = [&take](std::string_view name, int64_t min, int64_t max, int64_t* value) {
    std::string text;
    return take(name, &text) && ParseInteger(text, min, max, value);
  };

  KeyRecord parsed;
  int64_t number = 0;
  // The serial inside must match the one the file was loaded under, so a store renamed to another
  // serial is refused.
  if (!take("serial", &parsed.serial) || parsed.serial != serial) return kStoreCorrupt;
  if (!takeInteger("created", 0, INT64_MAX, &parsed.created)) return kStoreCorrupt;
  if (!takeBase64("label", &parsed.label) || parsed.label.size() > kLabelMaxBytes) return kStoreCorrupt;
  if (!take("charset", &parsed.charset) || !IsToken(parsed.charset)) return kStoreCorrupt;
  if (!take("language", &parsed.language) || !IsToken(parsed.language)) return kStoreCorrupt;
  if (!TakePinKdf(take, &parsed.pin.kdf)) return kStoreCorrupt;
  if (!takeHex("pin.salt", &parsed.pin.salt, 16) || !takeHex("pin.verifier", &parsed.pin.verifier, 32)) {
    return kStoreCorrupt;
  }
  // Tries left may be 0 to kMaxPinTries, that is 0 to 6.
  if (!takeInteger("pin.tries", 0, kMaxPinTries, &number)) return kStoreCorrupt;
  parsed.pin.triesLeft = static_cast<int32_t>(number);
  if (!takeInteger("pin.default", 0, 1, &number)) return kStoreCorrupt;
  parsed.pin.isDefault = number == 1;

  auto pair = [&](std::string_view prefix, KeyPair* keys, bool withCertificate) {
    std::string name(prefix);
    // Only ".public" decides whether a pair exists; without it, a stray ".private" stays in fields
    // and fails the final check.
    bool hasPublic = fields.count(name + ".public") != 0;
    if (!hasPublic) return true;
    if (!takeBase64(name + ".public", &keys->publicKey) || keys->publicKey.empty()) return false;
    if (!takeBase64(name + ".private", &keys->sealedPrivateKey) || keys->sealedPrivateKey.empty()) return false;
    // The certificate is optional, but once present its ".registered" flag of 0 or 1 is required.
    if (withCertificate && fields.count(name + ".certificate") != 0) {
      if (!takeBase64(name + ".certificate", &keys->certificate) || keys->certificate.empty()) return false;
      if (!takeInteger(name + ".registered", 0, 1, &number)) return false;
      keys->registered = number == 1;
    }
    return true;
  };
  if (!pair("sign", &parsed.sign, true) || !pair("pending", &parsed.pending, false) ||
      !pair("encryption", &parsed.encryption, true)) {
    return kStoreCorrupt;
  }
  for (size_t slot = 0; slot < kDataSlots; ++slot) {
    std::string name = "data." + std::to_string(slot);
    // Each slot may be missing; a present one must decode to at most kDataSlotSize bytes. Names
    // past the last slot stay in fields and are refused.
    if (fields.count(name) != 0 &&
        (!takeBase64(name, &parsed.data[slot]) || parsed.data[slot].size() > kDataSlotSize)) {
      return kStoreCorrupt;
    }
  }
  if (!fields.empty()) return kStoreCorrupt;  // a field this driver does not know
  *record = std::move(parsed);
  return kOk;
}

int32_t LoadRecord(const std::string& serial, KeyRecord* record) {
  // Since "/" is not a serial character and a leading "." is refused, the path stays inside the
  // store folder.
  if (!IsValidSerial(serial)) return kInvalidSerial;
  std::string folder = StoreFolder();
  if (folder.empty()) return kStoreIo;
  std::string path = folder + serial + std::string(kSuffix);
  // O_NOFOLLOW makes a symbolic link fail to open, which is reported as kStoreIo.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? kKeyNotFound : kStoreIo;
  std::string text;
  struct stat info {};
  // A failed fstat leaves info zeroed, so S_ISREG is false and the result is kStoreIo; a regular
  // file over 1 MiB is kStoreCorrupt.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20)) {
    close(fd);
    return S_ISREG(info.st_mode) ? kStoreCorrupt : kStoreIo;
  }
  char buffer[16384];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return kStoreIo;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // Caps the text near 1 MiB plus one buffer if the file grew after fstat.
    if (text.size() > (1 << 20)) break;
  }
  close(fd);
  int32_t code = ParseRecord(text, serial, record);
  // The text holds the sealed keys and PIN verifier, so it is wiped whatever ParseRecord returned.
  Wipe(text);
  return code;
}

int32_t EnsureStoreFolder() {
  std::string folder = StoreFolder();
  if (folder.empty()) return kStoreIo;
  // Drops the trailing "/" that StoreFolder ends with, so MakeFolders gets a plain path.
  folder.pop_back();
  return MakeFolders(folder) ? kOk : kStoreIo;
}

int32_t SaveRecord(const KeyRecord& record) {
  if (!IsValidSerial(record.serial)) return kInvalidSerial;
  if (EnsureStoreFolder() != kOk) return kStoreIo;
  std::string folder = StoreFolder();
  std::string target = folder + record.serial + std::string(kSuffix);
  // The temporary sits in the same folder so rename stays on one file system and replaces the
  // store in one step.
  std::string temporary = folder + "." + record.serial + std::string(kTemporaryMark) + "XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return kStoreIo;
  std::string text = SerializeRecord(record);
  // fchmod sets 0600 whatever the umask; fsync before rename keeps the new name from pointing at
  // unwritten data after a crash.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  Wipe(text);
  // close runs even after a failure, and its result counts because it can report a late write
  // error.
  ok = (close(fd) == 0) && ok;
  // On any failure the temporary is removed and the old store is left as it was.
  if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return kStoreIo;
  }
  // The rename reaches the disk with the folder.
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new store is already in place here, even when this returns kStoreIo.
  if (dirFd < 0) return kStoreIo;
  ok = fsync(dirFd) == 0;
  close(dirFd);
  return ok ? kOk : kStoreIo;
}

WriteLock::~WriteLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the flock
}

int32_t WriteLock::Acquire() {
  // A lock already held by this object returns kOk at once.
  if (fd_ >= 0) return kOk;
  if (EnsureStoreFolder() != kOk) return kStoreIo;
  std::string folder = StoreFolder();
  std::string path = folder + ".lock";
  // The lock file is created once and never removed; O_NOFOLLOW refuses a symbolic link in its
  // place.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kStoreIo;
  // flock waits until every other holder releases; EINTR restarts the wait.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return kStoreIo;
    }
  }
  fd_ = fd;
  // No write is in flight while the lock is held: a temporary file now is
  // what an interrupted write left behind.
  if (DIR* dir = opendir(folder.c_str())) {
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      // Matches dot names containing the mark; they are collected first and unlinked after
      // closedir, so the folder is not changed while it is read. A folder that cannot be opened
      // skips this cleanup, and the lock is still held.
      if (name.size() > 1 && name[0] == '.' && name.find(kTemporaryMark) != std::string_view::npos) {
        stale.emplace_back(name);
      }
    }
    closedir(dir);
    for (const std::string& name : stale) unlink((folder + name).c_str());
  }
  return kOk;
}

}  // namespace softkey
