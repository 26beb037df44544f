// The EngineError a test's call throws: its message with its code checked (for the tables of refusals), or the error
// itself.
#pragma once

#include <functional>
#include <optional>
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

//! The EngineError that `body` throws, or none.
template <class Body>
std::optional<EngineError> error_of(Body&& body) {
  try {
    body();
  } catch (const EngineError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace qv::test
