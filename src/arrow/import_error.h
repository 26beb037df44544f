// The shape of every error the Arrow layer raises: "{operation}: expected {X}, found {Y} at {place}".
//
// The operation comes first ("import schema", "import array", "read stream"), then what the format requires,
// what the producer gave, and where: a field path of debug-quoted names joined by dots ("a"."item"), and for
// arrays the batch, a buffer or a row index. All are the Arrow variant of EngineError.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::arrow {

[[noreturn]] void throw_import_error(std::string_view operation, std::string_view expected, std::string_view found,
                                     std::string_view place);

//! Appends one step to a field path: `"name"` at the root, `."name"` below it.
void append_path_step(std::string& path, std::string_view name);

}  // namespace qv::arrow
