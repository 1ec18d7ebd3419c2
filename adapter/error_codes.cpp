#include "adapter/error_codes.h"

#include <dlfcn.h>

#include "adapter/driver_interface.h"
#include "adapter/text_buffer.h"

namespace {

using namespace result_code;

// The adapter's own rows: its wording of -921 and -922.  It has no row for
// -903, which only the service answers.
constexpr CodeText kAdapterTexts[] = {
    {kEntryPointMissing, "uk接口错误"},
    {kKeyModuleNotLoaded, "载入uk错误"},
};
static_assert(OwnRowsAreOwn(kAdapterTexts));

}  // namespace

const std::map<int32_t, std::string> mErrcode = result_code::TextTable(kAdapterTexts);

std::string GetErrorMsg(int32_t code, void* driver) {
  const auto known = mErrcode.find(code);
  if (known != mErrcode.end()) return known->second;
  std::string text = result_code::kUndefinedCodeText;
  if (driver == nullptr) return text;
  auto driverText = reinterpret_cast<ukey_driver::GetErrorMsgFn>(dlsym(driver, "GetErrorMsg"));
  if (driverText == nullptr) return text;
  ukey::TextBuffer buffer;
  int32_t length = ukey_driver::kTextBufferSize;
  if (driverText(code, buffer.data(), &length) == 0) text = buffer.Text();
  return text;
}
