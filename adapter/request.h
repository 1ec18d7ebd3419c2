#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ukey {

// Admits a driver: the file must exist, its ".sig" file must verify as a
// type-1 signature over the bytes of one opening of the file, and the
// library must load from that same opening.  Returns 0 with
// the handle, or -924 (no file, does not load) or -904 (signature).  Runs in
// full on every call; a library loaded before yields the same handle.
int32_t AdmitDriver(const std::string& path, void*& handle);

// The handle of the driver loaded last by any call (null before the first).
void* LastLoadedDriver();

// Size of the output buffer of a signing call for n bytes of data:
// (n + 4096) * 4, at least 1048576.  False when that does not fit a signed
// 32-bit integer.
bool SigningBufferSize(std::size_t n, int32_t& outLen);

}  // namespace ukey
