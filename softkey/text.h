#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace softkey {

// Standard Base64 with "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Decodes standard Base64; spaces, tabs and line breaks are skipped.  Padding
// is required when the length asks for it; anything else fails.
std::optional<std::string> Base64Decode(std::string_view text);

// Upper-case hexadecimal.
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view text);

// A JSON string literal (with its quotation marks) for UTF-8 text.
std::string JsonString(std::string_view text);

// Whether text is well-formed UTF-8 without control characters (below 0x20
// and 0x7F).
bool IsCleanUtf8(std::string_view text);

// Writes text and its NUL into the caller's buffer of *len bytes.  On success
// *len becomes the text's length; when it does not fit, nothing but a
// leading NUL is written, *len becomes the size needed (with the NUL) and the
// result is kBufferTooSmall.
int32_t WriteText(char* out, int32_t* len, std::string_view text);
// Checks an output buffer's arguments before any work is done: kOk,
// kInvalidArgument (a missing pointer) or kBufferTooSmall (no room at all).
int32_t CheckOutput(const char* out, const int32_t* len);
// Refuses, before anything is asked, a buffer of fewer than needed bytes:
// kBufferTooSmall with *len the size needed and a leading NUL, as
// WriteText answers.
int32_t NeedRoom(char* out, int32_t* len, int32_t needed);

// What prompts show of texts from pages.  PageText: control characters as
// spaces, at most maxBytes cut at a character boundary.  ShownText: a text
// to sign as sent, cut after 300 characters, with its length in characters.
// PageWords: the page's own words (at most 512 bytes) after an empty line,
// or nothing when there are none.
std::string PageText(std::string_view text, size_t maxBytes);
std::string ShownText(std::string_view text, bool chinese);
std::string PageWords(std::string_view words, bool chinese);
// What prompts show of binary data to sign or decrypt.  ShownDigest: a
// digest in hexadecimal, in groups of eight digits.  ShownBytes: other data
// by its length and SM3 fingerprint.
std::string ShownDigest(std::string_view digest, bool chinese);
std::string ShownBytes(std::string_view data, bool chinese);

// nSrcDataType of SignHash and of Batch_Sign's normal item: the decoded data
// is the message itself, or the 32-byte digest already computed.
inline constexpr int32_t kSourceMessage = 0;
inline constexpr int32_t kSourceDigest = 1;
// The bytes of such a source: Base64 (line breaks allowed) of the declared
// type.  kOk, kInvalidArgument (no text, another type) or kDataInvalid (not
// Base64, a digest of another length).
int32_t DecodeSource(const char* text, int32_t type, std::string* bytes);

// Overwrites a secret in memory.
void Wipe(std::string& secret);

}  // namespace softkey
