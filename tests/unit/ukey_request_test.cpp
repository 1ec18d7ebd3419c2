// The UKey adapter's parts on their own: the vendor table, driver admission,
// the size of signing buffers, the result list and the error texts.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "adapter/error_codes.h"
#include "adapter/jsonresults.h"
#include "adapter/request.h"
#include "tests/support/flipping_links.h"
#include "tests/support/scratch_folder.h"

namespace {

// A driver's path flipped between a signed driver and another library
// while drivers are admitted again and again: only the file whose bytes were
// checked is ever loaded.
TEST(UKeyDriverAdmission, LoadsOnlyTheFileItChecked) {
  testing_support::ScratchFolder folder("ukey-admission");
  const std::filesystem::path drivers(UKEY_TEST_DRIVERS);
  const testing_support::LoadCounts counts = testing_support::LoadThroughFlippingLinks(
      folder.path(), drivers / "ukey_driver_echo.dylib", drivers / "ukey_driver_bare.dylib", std::chrono::seconds(3),
      -904, [](const std::string& link) {
        void* handle = nullptr;
        const int32_t code = ukey::AdmitDriver(link, handle);
        return code == 0 && handle == nullptr ? -1 : code;
      });
  SCOPED_TRACE(counts.Text());
  EXPECT_GT(counts.loaded, 0);
  EXPECT_EQ(counts.other, 0);
  EXPECT_EQ(dlopen(counts.otherCopy.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "the unchecked driver was loaded";
}

TEST(UKeySigningBuffer, SizedFromTheInput) {
  const struct {
    std::size_t n;
    int32_t size;  // 0: refused
  } cases[] = {
      {0, 1048576},
      {10, 1048576},
      {258048, 1048576},
      {258049, 1048580},
      {300000, 1216384},
      {536866815, 2147483644},
      {536866816, 0},
      {std::numeric_limits<std::size_t>::max(), 0},
      {std::numeric_limits<std::size_t>::max() / 4, 0},
  };
  for (const auto& test : cases) {
    int32_t size = -1;
    const bool fits = ukey::SigningBufferSize(test.n, size);
    EXPECT_EQ(fits, test.size != 0) << test.n;
    if (fits) {
      EXPECT_EQ(size, test.size) << test.n;
    }
  }
}

TEST(UKeyResults, ItemsInReverseOrder) {
  jsonresults results;
  results.addReslut(true, "value");
  results.addReslut("text", "value");
  results.addReslut(static_cast<int32_t>(-7), "value");
  results.addReslut(std::string("s\0t", 3), "k");
  results.addReslut(static_cast<const char*>(nullptr), "n");
  EXPECT_EQ(results.getReslut(),
            "{\"returnvalue\":[{\"n\":\"\"},{\"k\":\"s\\u0000t\"},{\"value\":-7},{\"value\":\"text\"},"
            "{\"value\":true}]}\n");
  results.clearResult();
  EXPECT_EQ(results.getReslut(), "{\"returnvalue\":null}\n");
  results.addReslut(std::string("中文\"\\\n"), "errormessage");
  EXPECT_EQ(results.getReslut(), "{\"returnvalue\":[{\"errormessage\":\"中文\\\"\\\\\\n\"}]}\n");
}

TEST(UKeyErrors, TheAdapterTable) {
  EXPECT_EQ(mErrcode.size(), 30u);
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "成功"},
      {-900, "未知错误"},
      {-904, "验证平台失败"},
      {-907, "调用handle的参数错误"},
      {-913, "传入Json参数错误（缺少functionid和parameters）"},
      {-921, "uk接口错误"},
      {-924, "加载uk驱动库失败"},
      {-925, "uk不存在"},
      {-926, "json参数错误"},
      {-927, "uk方法为空"},
      {-928, "uk方法不支持"},
      {-929, "Json转换过程错误"},
      {-930, "Json没有uk名"},
      // Codes without a row, and no driver to ask.
      {-903, "未定义错误码"},
      {-923, "未定义错误码"},
      {-931, "未定义错误码"},
      {1, "未定义错误码"},
  };
  for (const auto& test : cases) EXPECT_EQ(GetErrorMsg(test.code, nullptr), test.text) << test.code;
}

TEST(UKeyErrors, TextsOfTheDriver) {
  void* echo = dlopen(UKEY_TEST_DRIVERS "/ukey_driver_echo.dylib", RTLD_LAZY | RTLD_LOCAL);
  void* bare = dlopen(UKEY_TEST_DRIVERS "/ukey_driver_bare.dylib", RTLD_LAZY | RTLD_LOCAL);
  void* fill = dlopen(UKEY_TEST_DRIVERS "/ukey_driver_fill.dylib", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(echo, nullptr) << dlerror();
  ASSERT_NE(bare, nullptr) << dlerror();
  ASSERT_NE(fill, nullptr) << dlerror();
  EXPECT_EQ(GetErrorMsg(5, echo), "driver error 5");
  EXPECT_EQ(GetErrorMsg(-921, echo), "uk接口错误");
  EXPECT_EQ(GetErrorMsg(5, bare), "未定义错误码");
  EXPECT_EQ(GetErrorMsg(5, fill), std::string(10240, 'F'));
}

}  // namespace
