// JSON paths and the coded contract errors shared by the contract readers and the plan compiler.
//
// A path starts at "$"; append_json_path adds one member step: ".name" for an identifier (an ASCII letter or "_",
// then ASCII letters, digits or "_"), otherwise "[" + the name as a JSON string + "]" ($.columns["order id"],
// $.columns["2024"], $.columns[""]). Version 2 paths append names as written and are built by that reader.
//
// Every builder returns an EngineError of the contract variant; none can fail. Pure, thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace qv {

//! `path` followed by the member step of `name`.
std::string append_json_path(std::string_view path, std::string_view name);

//! Code ContractInvalidJson with the given message and path.
EngineError contract_json_error(std::string message, std::string path);

//! The error for the first member, in byte order of the names, that `allowed` (byte-sorted) lacks:
//! "Unknown contract field `{}`", code ContractUnknownField, at the member's path. Returns normally otherwise.
void reject_unknown_fields_v1(const JsonValue::Object& object, std::span<const std::string_view> allowed,
                              std::string_view path);

//! "Rules for column `{}` must be a JSON object", code ContractInvalidJson.
EngineError column_rules_not_object_error(std::string_view column, std::string path);

//! "Invalid bound `{}` at {}: floating-point bounds must be finite", code ContractInvalidBound.
EngineError nonfinite_bound_error(std::string_view bound, std::string path);

//! "Invalid decimal bound `{}` at {}: {}", code ContractInvalidBound.
EngineError invalid_decimal_bound_error(std::string_view bound, std::string path, std::string_view reason);

}  // namespace qv
