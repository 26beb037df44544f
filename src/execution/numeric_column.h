// visit_numeric_column: one switch per batch from a numeric ValueKind (I8 .. U64, F32, F64) to the typed view
// of the column, so the totals and statistics run one monomorphic loop per column and batch.
//
// The visitor is called once with the PrimitiveArray of the kind's C++ type. Any other kind calls nothing and
// returns false; the caller then raises its own unsupported-type error.
#pragma once

#include <cstdint>

#include "arrow/primitive_array.h"
#include "plan/value_kind.h"

namespace qv {

template <class Visit>
bool visit_numeric_column(ValueKind kind, const arrow::ArrayView& view, Visit&& visit) {
  switch (kind.code) {
    case ValueKindCode::I8: visit(arrow::PrimitiveArray<int8_t>(view)); return true;
    case ValueKindCode::I16: visit(arrow::PrimitiveArray<int16_t>(view)); return true;
    case ValueKindCode::I32: visit(arrow::PrimitiveArray<int32_t>(view)); return true;
    case ValueKindCode::I64: visit(arrow::PrimitiveArray<int64_t>(view)); return true;
    case ValueKindCode::U8: visit(arrow::PrimitiveArray<uint8_t>(view)); return true;
    case ValueKindCode::U16: visit(arrow::PrimitiveArray<uint16_t>(view)); return true;
    case ValueKindCode::U32: visit(arrow::PrimitiveArray<uint32_t>(view)); return true;
    case ValueKindCode::U64: visit(arrow::PrimitiveArray<uint64_t>(view)); return true;
    case ValueKindCode::F32: visit(arrow::PrimitiveArray<float>(view)); return true;
    case ValueKindCode::F64: visit(arrow::PrimitiveArray<double>(view)); return true;
    default: return false;
  }
}

}  // namespace qv
