#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

// The result codes that the service and the UKey adapter tarven_ukey report
// to pages: one code space, one name for each code, and the texts of the two
// error tables (the service's in dispatch/error_table.cpp, the adapter's in
// adapter/error_codes.cpp).  A vendor driver's codes are another list, the
// driver's own (the software UKey's are softkey/errors.h): the adapter passes
// them on and asks the driver for their texts.
namespace result_code {

inline constexpr int32_t kSuccess = 0;
// The dispatcher's answer to a request that names no command; no table has
// a row for it.
inline constexpr int32_t kNoCommand = -2;
inline constexpr int32_t kUnknownError = -900;
inline constexpr int32_t kNoSuchComponent = -901;
inline constexpr int32_t kComponentNotLoaded = -902;
// A component's signature file does not verify (the service).
inline constexpr int32_t kComponentVerificationFailed = -903;
// A driver's signature file does not verify (the adapter).
inline constexpr int32_t kDriverVerificationFailed = -904;
// A member of a service command is missing or of the wrong type.
inline constexpr int32_t kCommandParameterError = -905;
inline constexpr int32_t kInitializeFailed = -906;
// The adapter's call text is empty.
inline constexpr int32_t kCallParameterError = -907;
inline constexpr int32_t kReplyBufferTooSmall = -908;
inline constexpr int32_t kFinalizeFailed = -909;
inline constexpr int32_t kComponentListFailed = -910;
inline constexpr int32_t kVersionFailed = -911;
inline constexpr int32_t kErrorTextFailed = -912;
// A request or call that is no JSON object with the members it needs (the
// text names "functionid" and "parameters").
inline constexpr int32_t kJsonRequestError = -913;
inline constexpr int32_t kJsonTimeout = -914;
// A component call that is not JSON (the text says "JSON registration
// failed").
inline constexpr int32_t kCallNotJson = -915;
inline constexpr int32_t kComponentPathFailed = -916;
inline constexpr int32_t kVerificationAlgorithmFailed = -917;
inline constexpr int32_t kAlgorithmLibraryNotLoaded = -918;
inline constexpr int32_t kJsonParseFailed = -919;
inline constexpr int32_t kAlgorithmHashFailed = -920;
// A library lacks an entry point: a component's Initialize, Invoke or
// Finalize, or the driver function a call names.
inline constexpr int32_t kEntryPointMissing = -921;
inline constexpr int32_t kKeyModuleNotLoaded = -922;
// A driver file is missing or does not load.
inline constexpr int32_t kDriverNotLoaded = -924;
inline constexpr int32_t kUnknownVendor = -925;
// A parameter that a driver function requires is missing or of the wrong
// type.
inline constexpr int32_t kFunctionParameterError = -926;
inline constexpr int32_t kEmptyFunction = -927;
inline constexpr int32_t kUnsupportedFunction = -928;
inline constexpr int32_t kMergeFailed = -929;
inline constexpr int32_t kNoVendor = -930;

// One row of an error table.  Texts are UTF-8; the brackets of -905 and -913
// are the full-width U+FF08 and U+FF09.
struct CodeText {
  int32_t code;
  const char* text;
};

// The text of a code that has no row.
inline constexpr char kUndefinedCodeText[] = "未定义错误码";

// The rows both tables hold with the same text.
inline constexpr CodeText kSharedTexts[] = {
    {kSuccess, "成功"},
    {kUnknownError, "未知错误"},
    {kNoSuchComponent, "组件库不存在"},
    {kComponentNotLoaded, "加载组件库失败"},
    {kDriverVerificationFailed, "验证平台失败"},
    {kCommandParameterError, "传入组件库验证参数错误（为空或者长度不对）"},
    {kInitializeFailed, "Initialize初始化失败"},
    {kCallParameterError, "调用handle的参数错误"},
    {kReplyBufferTooSmall, "调用handle的接收缓冲区太小"},
    {kFinalizeFailed, "Finalize反初始化失败"},
    {kComponentListFailed, "获取组件库列表失败"},
    {kVersionFailed, "获取版本信息失败"},
    {kErrorTextFailed, "获取错误码对应的描述信息失败"},
    {kJsonRequestError, "传入Json参数错误（缺少functionid和parameters）"},
    {kJsonTimeout, "Json超时"},
    {kCallNotJson, "Json注册失败"},
    {kComponentPathFailed, "获取组件库当前路径失败"},
    {kVerificationAlgorithmFailed, "获取验签算法失败"},
    {kAlgorithmLibraryNotLoaded, "加载算法库失败"},
    {kJsonParseFailed, "解析json失败"},
    {kAlgorithmHashFailed, "算法库hash校验失败"},
    {kDriverNotLoaded, "加载uk驱动库失败"},
    {kUnknownVendor, "uk不存在"},
    {kFunctionParameterError, "json参数错误"},
    {kEmptyFunction, "uk方法为空"},
    {kUnsupportedFunction, "uk方法不支持"},
    {kMergeFailed, "Json转换过程错误"},
    {kNoVendor, "Json没有uk名"},
};

// True when none of a table's own rows repeats a code of the shared rows or
// of another own row: then the tables differ only where their own rows say.
constexpr bool OwnRowsAreOwn(std::span<const CodeText> own) {
  for (std::size_t row = 0; row < own.size(); ++row) {
    for (const CodeText& shared : kSharedTexts) {
      if (shared.code == own[row].code) return false;
    }
    for (std::size_t other = 0; other < row; ++other) {
      if (own[other].code == own[row].code) return false;
    }
  }
  return true;
}

// An error table: the shared rows and a table's own.
inline std::map<int32_t, std::string> TextTable(std::span<const CodeText> own) {
  std::map<int32_t, std::string> table;
  for (const CodeText& row : kSharedTexts) table.emplace(row.code, row.text);
  for (const CodeText& row : own) table.emplace(row.code, row.text);
  return table;
}

}  // namespace result_code
