// Import of ArrowSchema trees into the data-type model (data_type.h).
//
// The import reads the producer's structure without taking ownership: the caller keeps it (usually in an
// OwnedSchema) and releases it afterwards; nothing of it is referenced once the import returns. Everything is
// validated: format strings of every Arrow type, child counts per type (one for lists, a struct of two for
// maps, two for run-end encoded, one per type id for unions), dictionary index types, released or missing
// children, nesting depth (kMaxTypeDepth), and field names, which must be UTF-8 as the interface requires.
// Failures are Arrow EngineErrors naming the field path.
//
// The metadata encoding of the C interface carries no total size, so its counts and lengths are trusted to be
// within the producer's buffer; negative ones are refused.
#pragma once

#include "arrow/c_abi.h"
#include "arrow/data_type.h"

namespace qv::arrow {

//! A record-batch schema: `schema` must have format "+s"; its children become the fields and its metadata the
//! schema metadata. The top-level name and flags are ignored.
Schema import_schema(const ArrowSchema& schema);

//! One field: name, nullability (ARROW_FLAG_NULLABLE), metadata and type.
Field import_field(const ArrowSchema& schema);

}  // namespace qv::arrow
