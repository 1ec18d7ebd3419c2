/*
 * Converts bytes to and from the text forms the store and callers use: Base64, upper-case hex and
 * JSON string literals. IsCleanUtf8 checks that text is well-formed UTF-8 without control
 * characters. WriteText, CheckOutput and NeedRoom share one convention for caller buffers: a
 * too-small buffer gets a leading NUL, the size needed in *len and kBufferTooSmall. The prompt
 * helpers cut page text at character boundaries and describe data by length, digest or
 * fingerprint. Wipe overwrites secrets before they are released.
 */
#include "softkey/text.h"

#include <openssl/crypto.h>

#include <cstring>

#include "softkey/crypto.h"
#include "softkey/errors.h"

namespace softkey {
namespace {

// A character's position is its 6-bit value; Base64Value is the inverse and gives -1 for anything
// else, "=" included.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  // Four characters for each started group of three bytes, e.g. 5 bytes give (5+2)/3*4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes packed big-endian into 24 bits, then cut into four 6-bit indices.
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", e.g. "M" gives "TQ==". Two leftover bytes
  // give three characters and "=".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  uint32_t accumulator = 0;
  int count = 0;    // sextets in the current quantum
  int padding = 0;  // "=" seen
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three sextets, whose unused
      // low bits must be zero.
      if (count < 2) return std::nullopt;
      ++padding;
      // Each "=" shifts in six zero bits so the quantum reaches 24 bits. With two "=" one byte is
      // kept and the low 16 bits must be zero, so "TR==" fails because "R" sets a bit below that
      // byte. With one "=" two bytes are kept and the low 8 bits must be zero.
      accumulator <<= 6;
      if (++count == 4) {
        if (padding == 2) {
          if (accumulator & 0xFFFF) return std::nullopt;
          bytes += char(accumulator >> 16);
        } else {
          if (accumulator & 0xFF) return std::nullopt;
          bytes += char(accumulator >> 16);
          bytes += char((accumulator >> 8) & 0xFF);
        }
        count = 0;
        accumulator = 0;
      }
      continue;
    }
    // padding stays set after its quantum closes, so a later letter fails here and a later "="
    // fails the count check; only whitespace may follow padding.
    if (padding > 0) return std::nullopt;  // data after padding
    int value = Base64Value(c);
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | uint32_t(value);
    if (++count == 4) {
      bytes += char(accumulator >> 16);
      bytes += char((accumulator >> 8) & 0xFF);
      bytes += char(accumulator & 0xFF);
      count = 0;
      accumulator = 0;
    }
  }
  // A text ending mid-quantum, such as "TQ" without padding, is refused; empty or all-whitespace
  // text decodes to empty bytes.
  if (count != 0) return std::nullopt;
  return bytes;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::optional<std::string> HexDecode(std::string_view text) {
  // An odd length is refused; either letter case is taken, so HexEncode's upper case round-trips.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += char(high * 16 + low);
  }
  return bytes;
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kDigits[] = "0123456789abcdef";
          json += "\\u00";
          json += kDigits[c >> 4];
          json += kDigits[c & 15];
        } else {
          json += char(c);
        }
    }
  }
  json += '"';
  return json;
}

bool IsCleanUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = text[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    int extra;
    uint32_t point;
    // The lead byte sets the number of continuation bytes and their first payload bits; stray
    // continuation bytes and leads from 0xF8 up are refused.
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    // The lead and all extra continuation bytes must be present, so index i+extra has to lie
    // inside the text.
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // kMinimum refuses overlong forms, e.g. C0 80 decodes to 0, below 0x80; code points above
    // 0x10FFFF and surrogates are refused too.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    if (point >= 0x80 && point < 0xA0) return false;  // C1 controls
    i += extra + 1;
  }
  return true;
}

int32_t WriteText(char* out, int32_t* len, std::string_view text) {
  if (out == nullptr || len == nullptr) return kInvalidArgument;
  int32_t size = *len;
  // The text must fit with its NUL: "abc" needs *len of at least 4, otherwise *len becomes 4. On
  // success *len is 3, the length without the NUL.
  if (size <= 0 || text.size() >= static_cast<size_t>(size)) {
    if (size > 0) out[0] = '\0';
    *len = text.size() < static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(text.size() + 1)
                                                         : INT32_MAX;
    return kBufferTooSmall;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  *len = static_cast<int32_t>(text.size());
  return kOk;
}

void Wipe(std::string& secret) {
  // OPENSSL_cleanse is used because a plain overwrite of memory about to be released may be
  // optimised away.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace softkey

namespace softkey {
namespace {

// How much of a text to sign a prompt shows, in characters.
constexpr size_t kShownCharacters = 300;
// How much of the page's own words a prompt shows, in bytes.
constexpr size_t kPageWordsBytes = 512;

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx) as one character.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The first count characters of a UTF-8 text.
std::string_view FirstCharacters(std::string_view text, size_t count) {
  size_t end = 0;
  // Stops at the lead byte of character count+1, so no character is split: "héllo" with count 2
  // stops at byte 3 and gives "hé".
  for (size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, end);
}

}  // namespace

int32_t CheckOutput(const char* out, const int32_t* len) {
  if (out == nullptr || len == nullptr) return kInvalidArgument;
  // A *len of zero or less is refused before any work, and *len is left unchanged.
  if (*len <= 0) return kBufferTooSmall;
  return kOk;
}

// Unlike WriteText, needed already includes the NUL and *len stays unchanged when it fits; len is
// read without a null check, so CheckOutput comes first.
int32_t NeedRoom(char* out, int32_t* len, int32_t needed) {
  if (*len >= needed) return kOk;
  if (*len > 0) out[0] = '\0';
  *len = needed;
  return kBufferTooSmall;
}

std::string PageText(std::string_view text, size_t maxBytes) {
  std::string clean;
  // Controls become spaces byte for byte, so page newlines and tabs cannot break the prompt's
  // layout and the length is unchanged.
  for (unsigned char c : text) clean += (c < 0x20 || c == 0x7F) ? ' ' : char(c);
  if (clean.size() > maxBytes) {
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean;
}

std::string ShownText(std::string_view text, bool chinese) {
  size_t characters = CharacterCount(text);
  std::string count = std::to_string(characters);
  // maxBytes is the text's whole size, so PageText only replaces controls here; FirstCharacters
  // sets the length.
  std::string shown = PageText(FirstCharacters(text, kShownCharacters), text.size());
  // The count is of all characters: a 301-character text shows 300 of them, then "…" and a note
  // with both numbers.
  if (characters <= kShownCharacters) {
    return shown + (chinese ? "\n（共" + count + "个字符）" : "\n(" + count + " characters)");
  }
  return shown + "…" +
         (chinese ? "\n（共" + count + "个字符，仅显示前" + std::to_string(kShownCharacters) + "个）"
                  : "\n(" + count + " characters, the first " + std::to_string(kShownCharacters) + " shown)");
}

std::string PageWords(std::string_view words, bool chinese) {
  // Words that are absent add nothing, not even the blank line.
  if (words.empty()) return std::string();
  return (chinese ? "\n\n网页的说明：" : "\n\nThe page says: ") + PageText(words, kPageWordsBytes);
}

namespace {

// Bytes in hexadecimal, in groups of eight digits.
std::string GroupedHex(std::string_view bytes) {
  std::string hex = HexEncode(bytes);
  std::string grouped;
  // Eight digits are four bytes, so a 32-byte digest gives eight groups.
  for (size_t i = 0; i < hex.size(); i += 8) {
    if (i > 0) grouped += ' ';
    grouped += hex.substr(i, 8);
  }
  return grouped;
}

}  // namespace

std::string ShownDigest(std::string_view digest, bool chinese) {
  return (chinese ? "摘要：" : "Digest: ") + GroupedHex(digest);
}

std::string ShownBytes(std::string_view data, bool chinese) {
  std::string length = std::to_string(data.size());
  // The data is shown only by its length and the grouped hex of Sm3(data), never its content.
  return chinese ? length + " 字节的数据，SM3指纹：" + GroupedHex(Sm3(data))
                 : length + " bytes of data, SM3 fingerprint: " + GroupedHex(Sm3(data));
}

int32_t DecodeSource(const char* text, int32_t type, std::string* bytes) {
  if (text == nullptr) return kInvalidArgument;
  if (type != kSourceMessage && type != kSourceDigest) return kInvalidArgument;
  // Base64Decode skips whitespace, so line-broken text is accepted; a message may have any length,
  // including zero.
  std::optional<std::string> decoded = Base64Decode(text);
  if (!decoded) return kDataInvalid;
  if (type == kSourceDigest && decoded->size() != 32) return kDataInvalid;
  *bytes = std::move(*decoded);
  return kOk;
}

}  // namespace softkey
