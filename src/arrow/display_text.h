// The display text of a data type: the one-line text that names a type in errors, profiles and diffs, and
// that the V1 fingerprint hashes. It must be produced byte for byte, so every rule lives here:
//
//   Int64 · Timestamp(µs, "UTC") · Decimal128(10, 2) · List(non-null Utf8) · LargeList(Float64, field: 'element')
//   FixedSizeList(3 x Float32) · Struct("a": Int32, "b": non-null Utf8) · Dictionary(Int32, Utf8)
//   Map("entries": non-null Struct("keys": non-null Utf8, "values": Int64), unsorted)
//
// Member names, time zones and metadata are debug-quoted; a list's element name shows only when it is not
// "item", between single quotes and unescaped; nested fields show "non-null " when not nullable and their
// metadata sorted by key. A top-level field contributes only its type. Pure functions, thread-safe.
#pragma once

#include <string>

#include "arrow/data_type.h"

namespace qv::arrow {

//! The bare name of a type id ("Int64", "Utf8View", ...), the first word of its display text.
const char* type_word(TypeId id);

//! "s", "ms", "µs" (U+00B5) or "ns".
const char* time_unit_text(TimeUnit unit);

std::string display_text(const DataType& type);
void append_display_text(std::string& out, const DataType& type);

}  // namespace qv::arrow
