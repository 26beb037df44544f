// TypeAst: the Arrow type that a version 2 column rule declares in its `type` member, and its debug text.
//
// Accepted forms: a primitive name ("int64"); an object with one member named after a primitive whose value is
// null ({"int64": null}); a parameterized object tagged by `name` ({"name": "decimal128", "precision": 10,
// "scale": 2}, {"name": "timestamp", "unit": "ms", "timezone": "UTC"}), whose undeclared body members are ignored;
// the same as an array (["decimal128", 10, 2], ["timestamp", "us"], ["timestamp", "us", "UTC"]). Under
// read_type_ast the tag may also be the integer 0 (decimal128) or 1 (timestamp). Body numbers are read from the
// buffered form, so 10.0 is no precision and is described as "floating point `10.0`".
//
// read_type_ast's own message never reaches a user: the version 2 reader explains a refused type with
// read_primitive_type_ast (for a string) or read_parameterized_type_ast (otherwise). All readers throw
// ReaderError. Pure, thread-safe; the input is read in place and never recursed into beyond its fixed shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/value.h"

namespace qv {

enum class PrimitiveTypeAst : uint8_t {
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Date32,
  Date64,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
};

enum class TimeUnitAst : uint8_t { S, Ms, Us, Ns };

struct Decimal128TypeAst {
  uint8_t precision = 0;
  int8_t scale = 0;
  bool operator==(const Decimal128TypeAst&) const = default;
};

struct TimestampTypeAst {
  TimeUnitAst unit = TimeUnitAst::S;
  std::optional<std::string> timezone;  //!< exactly as written; absent means no time zone
  bool operator==(const TimestampTypeAst&) const = default;
};

struct ParameterizedTypeAst {
  std::variant<Decimal128TypeAst, TimestampTypeAst> value;
  bool operator==(const ParameterizedTypeAst&) const = default;
};

struct TypeAst {
  std::variant<PrimitiveTypeAst, ParameterizedTypeAst> value;
  bool operator==(const TypeAst&) const = default;
};

//! Any accepted form, else "data did not match any variant of untagged enum TypeAst".
TypeAst read_type_ast(const JsonValue& value);

//! A JSON string naming one of the 19 primitives, else "unknown variant `{}`, expected one of `boolean`, ...".
PrimitiveTypeAst read_primitive_type_ast(const JsonValue& value);

//! The parameterized forms read from the value itself (the tag must be a string), with explaining messages.
ParameterizedTypeAst read_parameterized_type_ast(const JsonValue& value);

//! The JSON name of a primitive ("large_utf8") and its variant name ("LargeUtf8").
std::string_view primitive_json_name(PrimitiveTypeAst type);
std::string_view primitive_variant_name(PrimitiveTypeAst type);

//! The debug text: Primitive(Uint8), Parameterized(Decimal128 { precision: 10, scale: -2 }),
//! Parameterized(Timestamp { unit: Us, timezone: Some("UTC") }).
std::string describe_type_ast(const TypeAst& type);

}  // namespace qv
