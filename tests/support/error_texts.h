#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

struct ErrorText {
  int32_t code;
  std::string text;
};

// Every row of the service's error table, written out as pages see the texts
// (the brackets of -905 and -913 are the full-width U+FF08 and U+FF09).  The
// adapter's table is the same but for -903, which it has no row for, and its
// own wording of -921 and -922.
inline const ErrorText kServiceErrorTexts[] = {
    {0, "成功"},
    {-900, "未知错误"},
    {-901, "组件库不存在"},
    {-902, "加载组件库失败"},
    {-903, "组件库验证平台失败"},
    {-904, "验证平台失败"},
    {-905, "传入组件库验证参数错误（为空或者长度不对）"},
    {-906, "Initialize初始化失败"},
    {-907, "调用handle的参数错误"},
    {-908, "调用handle的接收缓冲区太小"},
    {-909, "Finalize反初始化失败"},
    {-910, "获取组件库列表失败"},
    {-911, "获取版本信息失败"},
    {-912, "获取错误码对应的描述信息失败"},
    {-913, "传入Json参数错误（缺少functionid和parameters）"},
    {-914, "Json超时"},
    {-915, "Json注册失败"},
    {-916, "获取组件库当前路径失败"},
    {-917, "获取验签算法失败"},
    {-918, "加载算法库失败"},
    {-919, "解析json失败"},
    {-920, "算法库hash校验失败"},
    {-921, "获取ukey库接口函数失败"},
    {-922, "加载ukey库模块失败"},
    {-924, "加载uk驱动库失败"},
    {-925, "uk不存在"},
    {-926, "json参数错误"},
    {-927, "uk方法为空"},
    {-928, "uk方法不支持"},
    {-929, "Json转换过程错误"},
    {-930, "Json没有uk名"},
};

}  // namespace testing_support
