// The UKey adapter's parts on their own: the vendor table, driver admission,
// the size of signing buffers, the result list and the error texts.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "adapter/error_codes.h"
#include "adapter/jsonresults.h"
#include "adapter/request.h"
#include "tests/support/error_texts.h"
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

// The adapter's table agrees with the service's wherever both have a row, but
// for its own wording of -921 and -922; it has no row for -903.
TEST(UKeyErrors, TheAdapterTable) {
  EXPECT_EQ(mErrcode.size(), 30u);
  std::map<int32_t, std::string> expected;
  for (const testing_support::ErrorText& row : testing_support::kServiceErrorTexts) {
    expected.emplace(row.code, row.text);
  }
  expected.erase(-903);
  expected[-921] = "uk接口错误";
  expected[-922] = "载入uk错误";
  EXPECT_EQ(mErrcode, expected);
  for (const auto& [code, text] : expected) EXPECT_EQ(GetErrorMsg(code, nullptr), text) << code;
  // Codes without a row, and no driver to ask.
  for (const int32_t code : {-903, -923, -931, 1}) EXPECT_EQ(GetErrorMsg(code, nullptr), "未定义错误码") << code;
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
