// Full validation of imported Arrow arrays, done once on import so that kernels may then read raw buffers.
//
// The C data interface carries no buffer sizes, so the sizes that follow from length + offset (validity
// bitmaps, fixed-width data, offsets, view entries) are computed with overflow checks and the buffers must be
// present wherever those sizes are non-zero; the producer is trusted to have allocated them. Everything that
// decides *where* a kernel reads is checked against what is known: offsets non-negative, non-decreasing and
// within the child for lists, view entries within their variadic buffers (whose sizes the format does carry)
// and matching their prefix, child lengths covering every slot (struct, fixed-size list, sparse union),
// dictionary indices and dense-union offsets in range, run ends strictly increasing and covering the array,
// map entries and keys free of nulls, and UTF-8 in every valid slot of the Utf8 types.
//
// The contents of an array (offsets, text, views, indices, type ids) are checked over the slots that are read:
// a column over the batch's rows, a struct field or sparse-union child over its parent's slots, a list's
// child over the slots its checked offsets span. Producers export a sliced batch with its nested children
// whole; what lies outside those slots is never checked and must never be read, so readers reach a child
// only through its parent's slots (the typed views in nested_array.h). Dictionaries and the children of
// dense unions, list views and run-end encoded arrays are checked whole. Structure, buffer presence and null
// counts are always checked for the whole array. Costs: structural checks are O(1) per array; null counts are
// O(n / 64); offsets, views, indices, run ends and UTF-8 are O(n) in the slots or bytes read.
//
// On success, an unknown null count (-1) is replaced by the exact count throughout the tree (we own the
// structures, and views rely on exact counts). The first failure throws an Arrow EngineError naming the
// field path, the batch and, where it applies, the row or buffer. Recursion follows the data type, whose depth
// schema import bounds.
#pragma once

#include <cstdint>
#include <string>

#include "arrow/c_abi.h"
#include "arrow/data_type.h"

namespace qv::arrow {

//! Validates `array` as the whole of a record batch of `schema`: a struct array with one child per field and
//! no top-level nulls. `batch_index` only names the place in messages.
void validate_record_batch(const Schema& schema, ArrowArray& array, int64_t batch_index);

//! Validates one array of `type`; `path` names it in messages (a field path such as "a"."item").
void validate_array(const DataType& type, ArrowArray& array, const std::string& path, int64_t batch_index);

}  // namespace qv::arrow
