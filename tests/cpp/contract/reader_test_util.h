// Helpers for the typed-reader tests: JSON values from text, and the message of a failing read.
#pragma once

#include <string>
#include <string_view>

#include "contract/reader_messages.h"
#include "json/reader.h"
#include "json/value.h"

namespace qv::test {

inline JsonValue json(std::string_view text) { return parse_json(text); }

//! The ReaderError message of `read(json(text))`, or "<no error>".
template <class Read>
std::string reader_error(const Read& read, std::string_view text) {
  JsonValue value = json(text);
  try {
    (void)read(value);
  } catch (const ReaderError& error) {
    return error.message();
  }
  return "<no error>";
}

struct ErrorCase {
  const char* input;
  const char* message;
};

//! Runs `read` over a table of inputs that must fail with exactly the given messages.
template <class Read, size_t N>
void expect_reader_errors(const Read& read, const ErrorCase (&cases)[N]) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(reader_error(read, c.input), c.message);
  }
}

}  // namespace qv::test
