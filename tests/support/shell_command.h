#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"

namespace testing_support {

// Runs a command line with /bin/sh -e (for set-ups with openssl and
// certutil) and returns its standard output; a failure fails the test.
inline std::string Shell(const std::string& command) {
  platform::ProgramOptions options;
  options.captureOutput = true;
  options.captureErrorOutput = true;
  platform::ProgramResult result = platform::RunProgram({"/bin/sh", "-ec", command}, options);
  EXPECT_TRUE(result.Succeeded()) << command << "\n" << result.errorOutput;
  return result.output;
}

}  // namespace testing_support
