#pragma once

#include <cstdint>
#include <map>
#include <string>

// The service's error table, code to text (UTF-8), fixed at start-up: the
// shared rows and its own (result_codes/result_codes.h).
extern const std::map<int32_t, std::string> mErrcode;

// The table text for the code, or "未定义错误码" when it has no row.
std::string GetErrorMsg(int code);
