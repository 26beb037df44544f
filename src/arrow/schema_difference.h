// What first differs between two schemas, said in one line, for the note beside a schema-mismatch error whose
// own text is fixed ("Schemas differ; normalize columns before row-level diff").
//
// Fields are compared in schema order, as equal_schemas compares them, and the first that differs is named with
// how: its name (or, when the name is found further on in the other schema, its position), its type (both
// display texts), its nullability or its metadata, or that it is in one schema only; after the fields, the
// schema's own metadata. Metadata is compared only when asked, and then named by its first key that differs,
// never by its values (which may be long, or bytes). Names are debug-quoted. The sides are named by the caller
// ("before" and "after", "train" and "test"). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "arrow/data_type.h"

namespace qv::arrow {

//! The two schemas' names in the note, the first schema's first.
struct SchemaSides {
  std::string_view left;
  std::string_view right;
};

//! For example `field 1 "name" is Utf8 in before and Utf8View in after`, `field "b" is at position 1 in before
//! and 0 in after`, or `the schema has metadata key "pandas" in train only`. Empty when the schemas do not
//! differ in what is compared.
std::string schema_difference(const Schema& left, const Schema& right, SchemaSides sides, bool with_metadata);

//! How two fields that stand for each other differ, after `label` (say, `key 0 "id"`): `key 0 "id" is Int64 in
//! train and Int32 in test`; their names are not compared. Empty when they do not differ.
std::string field_difference(const Field& left, const Field& right, std::string_view label, SchemaSides sides,
                             bool with_metadata);

}  // namespace qv::arrow
