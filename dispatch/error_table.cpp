#include "dispatch/error_table.h"

#include "result_codes/result_codes.h"

namespace {

using namespace result_code;

// The service's own rows: -903, which only getProvider answers, and its
// wording of -921 and -922.
constexpr CodeText kServiceTexts[] = {
    {kComponentVerificationFailed, "组件库验证平台失败"},
    {kEntryPointMissing, "获取ukey库接口函数失败"},
    {kKeyModuleNotLoaded, "加载ukey库模块失败"},
};
static_assert(OwnRowsAreOwn(kServiceTexts));

}  // namespace

const std::map<int32_t, std::string> mErrcode = result_code::TextTable(kServiceTexts);

std::string GetErrorMsg(int code) {
  auto row = mErrcode.find(code);
  return row == mErrcode.end() ? std::string(result_code::kUndefinedCodeText) : row->second;
}
