// Schema digest V2: a 32-byte BLAKE3 digest of a schema over a compact byte record of its fields (names,
// nullability, a type code with the type's parameters, recursively for nested types). It is bound into every
// V2 fingerprint, and the plan compiler's schema and plan digests rest on it.
//
// The record (tags end with their NUL byte; u64 are little-endian):
//   "qv-schema-v2\0", metadata block, u64 field count, then per field its record with index i
//   field record:  "qv-field-v2\0", u64 i, u64 name length, name, nullable 0/1, metadata block, type bytes
// A metadata block is always the u64 0: metadata never enters the digest, at any depth.
// Type bytes: the ValueTag code, except Timestamp = 13 + unit byte (1 s .. 4 ns) + zone (0, or 1 + u64 length
// + text); Decimal128 = 17 + precision byte + signed scale byte; List 23 / LargeList 24 + the child's record
// (index 0); FixedSizeList 25 + i32 size + child record; Struct 26 + u64 count + each field's record; Map 27 +
// sorted 0/1 + the entries field's record. Every type the value encoders refuse is refused here too, naming the
// innermost refused type.
//
// Pure functions, thread-safe. Recursion follows the type, whose depth the Arrow import bounds.
#pragma once

#include <cstdint>

#include "arrow/data_type.h"
#include "hash/blake3.h"

namespace qv {

//! Absorbs the field record of `field` with `index`, or throws UnsupportedType for the first refused type.
void hash_field_v2(Blake3Hasher& hasher, uint64_t index, const arrow::Field& field);

//! Absorbs a metadata block: the u64 0.
void hash_metadata_v2(Blake3Hasher& hasher);

//! The V2 schema digest, or the UnsupportedType error of the first field that fails.
Digest32 hash_schema_v2(const arrow::Schema& schema);

//! The same digest; the entry the plan compiler uses.
inline Digest32 schema_digest_v2(const arrow::Schema& schema) { return hash_schema_v2(schema); }

}  // namespace qv
