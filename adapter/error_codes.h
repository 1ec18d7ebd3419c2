#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "result_codes/result_codes.h"

// The adapter's error table, code to text: the shared rows and its own
// (result_codes/result_codes.h).
extern const std::map<int32_t, std::string> mErrcode;

// The text of a result code: the adapter's table first, then the "GetErrorMsg"
// export of the given driver (null: none), else "未定义错误码".  A driver's
// text is read up to its first zero byte and never beyond its buffer.
std::string GetErrorMsg(int32_t code, void* driver);
