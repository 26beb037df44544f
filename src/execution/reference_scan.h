// The reference scan: each bound reference dataset read once into a sorted, spillable set of its row keys,
// with its V2 fingerprint and its row count, before the checked stream's batch loop starts.
//
// scan_reference_datasets walks the plan's reference rules in order. A rule whose (reference, reference_columns)
// was already scanned shares that scan; otherwise it takes its dataset out of BoundDatasets (a dataset taken by
// a row-count delta rule or by a rule with other reference columns is gone: unbound), binds its reference
// columns by name, and reads the stream into an exact store of RowKeys that spills into a temporary directory
// of its own. Every rule, shared scan or not, has its own local key types paired with the reference schema kept
// with the scan, so a second rule with other key types is refused instead of finding every key missing. Rows
// with a null key part are not keys on the reference side, whatever the rule's `nulls`. Datasets left in
// BoundDatasets after the last rule are refused, also when the plan has no reference rule.
//
// The scanned keys stay in their store (ReferenceKeys): in memory while the budget allows, spilled to sorted runs
// where it does not, and at any time before they are walked if another store of the call needs the memory.
//
// Ownership: a scan's store, its run files, their directory and their temporary-storage charge (ReferenceKeys)
// are shared by reference count among the rules of its key and removed when the last of them is dropped; on any
// error everything made so far is dropped and deleted. Single-threaded; the cancel flag is only read.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "arrow/data_type.h"
#include "base/cancel.h"
#include "base/resource.h"
#include "base/temp_dir.h"
#include "distinct/run.h"
#include "distinct/store.h"
#include "encoding/row_key.h"
#include "execution/bound_datasets.h"
#include "execution/valid_slots.h"
#include "plan/dataset_key_rules.h"

namespace qv {

//! Key buffers start with this many bytes per key column and grow only for a longer key.
inline constexpr size_t kReferenceKeyBytesPerColumn = 24;

//! The store of a reference dataset's keys, which takes no further key, with the directory its runs go to.
//! Members are dropped bottom up: the store (files and charges) before its directory.
struct ReferenceKeys {
  TempDir directory;
  ExactStore store;
};

struct ReferenceScan {
  std::shared_ptr<ReferenceKeys> keys;  //!< the reference dataset's RowKeys
  std::string reference_fingerprint;       //!< "qv-fp-v2:" and 64 hex digits, over the whole stream
  uint64_t reference_rows = 0;             //!< every row, null keys included
  std::shared_ptr<const arrow::Schema> reference_schema;  //!< for pairing later rules that share the scan
};

//! How a rule's keys are held on both sides: the row_key_number_width of a one-column key, else 0 (bytes).
uint8_t reference_key_number_width(std::span<const FieldRef> key_fields);

//! Inserts the RowKey numbers (row_key_numbers) of `column`'s rows, the first at `first_row`, 64 rows at a time
//! into an Unsigned store, and calls on_null(row) for each null row, in row order within its block.
template <class OnNull>
void insert_key_numbers(ExactStore& store, const arrow::ArrayView& column, uint64_t first_row, uint8_t width,
                        OnNull&& on_null) {
  for_each_validity_block(column, [&](int64_t base, int count, uint64_t word, uint64_t full) {
    uint64_t values[64];
    row_key_numbers(column, base, count, width, values);
    const uint64_t first = first_row + static_cast<uint64_t>(base);
    insert_exact_values(store, ExactValueKind::Unsigned, values, word, first);
    for (uint64_t nulls = full & ~word; nulls != 0; nulls &= nulls - 1) {
      on_null(first + static_cast<uint64_t>(std::countr_zero(nulls)));
    }
  });
}

//! One reference rule bound to the scan of its dataset.
struct BoundReference {
  ReferenceRule rule;
  ReferenceScan scan;
};

//! Scans what the rules need, in rule order, removing datasets from `bound`; `schema` is the checked
//! dataset's compiled schema. Errors, each rule at its own turn: ReferenceUnbound "Reference rule `{}` needs a
//! dataset bound to `{}`" at "$.dataset_rules.references[{name}]", the column and type errors of
//! bind_reference_columns, the stream's Arrow error, SchemaMismatch when a batch's schema differs, Cancelled,
//! Io, the store's errors; then ReferenceUnbound "No reference rule uses the bound dataset(s): {names}".
std::vector<BoundReference> scan_reference_datasets(const std::vector<ReferenceRule>& rules, BoundDatasets& bound,
                                                    const arrow::Schema& schema, const ResourceAccount& account,
                                                    uint64_t max_memory_bytes, uint64_t max_temp_bytes,
                                                    const CancelFlag& cancel);

//! The reference schema index of each of the rule's reference columns (the first field of that name), key
//! order, after pairing each with the checked key column at the same position: Timestamps pair when their units
//! are equal (zones aside), other types when they are equal. The first failing position throws MissingColumn
//! "Reference dataset `{}` has no column `{}` for rule `{}`" or ContractTypeMismatch "Reference rule `{}` pairs
//! `{}` with `{}` at key position {}".
std::vector<size_t> bind_reference_columns(const ReferenceRule& rule, const arrow::Schema& reference_schema,
                                           const arrow::Schema& checked_schema);


}  // namespace qv
