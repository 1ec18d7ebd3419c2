#include "adapter/request.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <system_error>

#include "result_codes/result_codes.h"
#include "sm/verify_file.h"

namespace ukey {

using namespace result_code;

namespace {

// Each call keeps the handle it loaded; this only records the latest.
std::atomic<void*> m_hDL{nullptr};

constexpr std::size_t kSmallestSigningBuffer = 1048576;

}  // namespace

int32_t AdmitDriver(const std::string& path, void*& handle) {
  handle = nullptr;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return kDriverNotLoaded;
  // Checked and loaded from one opening of the file.
  const LibraryFile library(path);
  if (!VerifyFileBySigFile(library, 1)) return kDriverVerificationFailed;
  std::string loaderError;
  handle = library.Load(RTLD_LAZY | RTLD_LOCAL, loaderError);
  if (handle == nullptr) return kDriverNotLoaded;
  m_hDL.store(handle);
  return kSuccess;
}

void* LastLoadedDriver() { return m_hDL.load(); }

bool SigningBufferSize(std::size_t n, int32_t& outLen) {
  constexpr std::size_t kLargest = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  if (n > kLargest / 4 - 4096) return false;
  std::size_t size = (n + 4096) * 4;
  if (size < kSmallestSigningBuffer) size = kSmallestSigningBuffer;
  outLen = static_cast<int32_t>(size);
  return true;
}

}  // namespace ukey
