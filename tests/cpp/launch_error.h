// The launcher-error expectation shared by the C++ tests of launchers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "vesk_mla/platform/runtime.h"

// Runs `body`, which must throw vesk::LaunchError whose text matches `pattern` in full. Returns
// the text (empty when nothing was thrown).
inline std::string expect_launch_error(const std::function<void()>& body,
                                       const std::string& pattern) {
  try {
    body();
    ADD_FAILURE() << "no vesk::LaunchError thrown";
  } catch (const vesk::LaunchError& e) {
    EXPECT_TRUE(std::regex_match(std::string(e.what()), std::regex(pattern))) << e.what();
    return e.what();
  }
  return {};
}
