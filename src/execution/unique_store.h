// The exact store of a `unique` column, as the column kernels see it: the kind of value a column's store holds.
//
// A kernel with `unique` is handed the column's ExactStore and inserts every non-null value with its absolute
// row; nulls are never inserted, so they are never duplicates. The stores themselves (one per unique column,
// their shared temporary directory, their duplicate findings at end of data) belong to the run.
#pragma once

#include "distinct/value.h"
#include "plan/value_kind.h"

namespace qv {

//! Boolean and unsigned integers: Unsigned; signed integers, dates and timestamps: Signed; floats: FloatBits
//! (raw bit patterns); decimals, texts, byte strings, nested and null-only columns: Bytes.
inline ExactValueKind exact_value_kind_of(ValueKind kind) {
  switch (kind.code) {
    case ValueKindCode::Boolean:
    case ValueKindCode::U8:
    case ValueKindCode::U16:
    case ValueKindCode::U32:
    case ValueKindCode::U64:
      return ExactValueKind::Unsigned;
    case ValueKindCode::I8:
    case ValueKindCode::I16:
    case ValueKindCode::I32:
    case ValueKindCode::I64:
    case ValueKindCode::Date32:
    case ValueKindCode::Date64:
    case ValueKindCode::Timestamp:
      return ExactValueKind::Signed;
    case ValueKindCode::F32:
    case ValueKindCode::F64:
      return ExactValueKind::FloatBits;
    default:
      return ExactValueKind::Bytes;
  }
}

}  // namespace qv
