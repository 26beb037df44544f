// The message of the EngineError a test's call throws, with its code checked, for the tables of refusals.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace qv::test {

//! The display text of the EngineError `action` throws (checking its code), or "accepted".
inline std::string error_text(const std::function<void()>& action, ErrorCode code) {
  try {
    action();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), code) << error_message(error);
    return error_message(error);
  }
  return "accepted";
}

}  // namespace qv::test
