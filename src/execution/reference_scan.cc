/*
 * Reads reference datasets into key stores that evaluate_references later joins with the checked
 * keys. For each rule in turn, the reader is taken out of the bound map, its columns are resolved
 * by name, and one pass over the batches feeds the fingerprint, the row count and the key store
 * together. Columns are bound before the reader is moved into the scan, so a mismatched rule fails
 * before a batch is read. A cache local to the call lets later rules reuse a finished scan; copies
 * of a scan share one store through a shared pointer, which therefore outlives the cache.
 */
#include "execution/reference_scan.h"

#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include "arrow/display_text.h"
#include "arrow/record_batch.h"
#include "base/error.h"
#include "encoding/dataset_fingerprint.h"
#include "encoding/fingerprint_v2.h"
#include "encoding/row_key.h"

namespace qv {
namespace {

// Rules share a scan when they name the same dataset and the same reference columns in the same order. The
// pair is the key itself rather than a joined text, so no name can make two different lists look alike.
using ScanKey = std::pair<std::string, std::vector<std::string>>;

bool types_pair(const arrow::DataType& checked, const arrow::DataType& reference) {
  if (checked.id == arrow::TypeId::Timestamp && reference.id == arrow::TypeId::Timestamp) {
    return checked.time_unit == reference.time_unit;
  }
  return arrow::equal_types(checked, reference, false);
}

// Removing the entry does two jobs: a stream is consumed at most once, and whatever remains in the
// map after the last rule is known to be unused.
arrow::StreamReader take_bound(BoundDatasets& bound, const ReferenceRule& rule) {
  auto entry = bound.find(rule.reference);
  if (entry == bound.end()) {
    throw EngineError::contract(ErrorCode::ReferenceUnbound,
                                "Reference rule `" + rule.name + "` needs a dataset bound to `" + rule.reference + "`",
                                "$.dataset_rules.references[" + rule.name + "]");
  }
  arrow::StreamReader reader = std::move(entry->second);
  bound.erase(entry);
  return reader;
}

ReferenceScan scan_one(const ReferenceRule& rule, arrow::StreamReader reader, const std::vector<size_t>& columns,
                       const ResourceAccount& account, uint64_t max_memory_bytes, uint64_t max_temp_bytes,
                       const CancelFlag& cancel) {
  // Held by shared pointer because the schema is needed after the reader is released, both here
  // and for later rules that share the scan.
  const std::shared_ptr<const arrow::Schema> schema = reader.schema();
  TempDir directory = TempDir::for_call();
  // Only a one-column key can be held as numbers; 0 selects encoded bytes. build_reference_states
  // chooses the checked store's kind by the same rule, so that the join compares like with like.
  const uint8_t number_width = columns.size() == 1 ? row_key_number_width(schema->fields[columns[0]].type) : 0;
  ExactStore store = new_exact_store(number_width != 0 ? ExactValueKind::Unsigned : ExactValueKind::Bytes,
                                     child_account(account, max_memory_bytes, max_temp_bytes), directory.path(),
                                     std::nullopt, cancel);
  FingerprintStateV2 fingerprint = start_fingerprint_v2(*schema);

  // The views below hold just the key columns, in key order, so the encoder gets positions within
  // that list rather than schema indices. For columns {4, 1}, views[0] is column 4 and positions
  // is {0, 1}.
  std::vector<size_t> positions(columns.size());
  std::iota(positions.begin(), positions.end(), size_t{0});
  std::vector<arrow::ArrayView> views;
  std::string key;
  key.reserve(kReferenceKeyBytesPerColumn * columns.size());
  uint64_t row_base = 0;
  while (std::optional<arrow::RecordBatch> batch = next_bound_batch(reader, cancel)) {
    // Sharing the schema object is the cheap case; the full comparison runs only for a batch that
    // carries another one.
    if (batch->shared_schema() != schema && !arrow::equal_schemas(batch->schema(), *schema, true)) {
      throw EngineError::schema_mismatch("reference dataset `" + rule.reference +
                                         "` changed schema while it was scanned");
    }
    // The fingerprint takes the whole batch, including non-key columns and rows that are skipped
    // as keys below.
    fingerprint_batch_v2(fingerprint, *batch);
    views.clear();
    for (size_t column : columns) views.push_back(batch->column(static_cast<int64_t>(column)));
    const int64_t rows = batch->num_rows();
    if (number_width != 0) {
      // The callback does nothing because a null on the reference side is simply not a key,
      // whereas the checked side may report it.
      insert_key_numbers(store, views[0], row_base, number_width, [](uint64_t) {});
      row_base = add_rows_saturating(row_base, rows);
      continue;
    }
    naming_column(refused_key_column(schema->fields, columns), [&] {
      for (int64_t r = 0; r < rows; ++r) {
        // A false result means a null key part: the row adds no key but is still counted in
        // row_base. The key buffer is reused from row to row.
        if (encode_row_key(views, positions, r, key)) {
          insert_exact_value(store, ExactValue::byte_value(key), row_base + static_cast<uint64_t>(r));
        }
      }
    });
    // Advances by the full batch length, so row_base is both the next batch's first row and, at
    // the end, the row count: batches of 3 and 2 rows start at 0 and 3 and leave 5.
    row_base = add_rows_saturating(row_base, rows);
  }
  {
    arrow::StreamReader done = std::move(reader);  // the stream is released before its keys are sealed
  }
  // Catches a cancellation that arrived after the last batch was requested, before the scan is
  // handed out as complete.
  store.cancel().throw_if_set();
  ReferenceScan scan;
  scan.keys = std::make_shared<ReferenceKeys>(ReferenceKeys{std::move(directory), std::move(store)});
  scan.reference_fingerprint = format_fingerprint(finish_fingerprint_v2(std::move(fingerprint)));
  scan.reference_rows = row_base;
  scan.reference_schema = schema;
  return scan;
}

}  // namespace

uint8_t reference_key_number_width(std::span<const FieldRef> key_fields) {
  return key_fields.size() == 1 ? row_key_number_width(key_fields[0]->type) : 0;
}

std::vector<size_t> bind_reference_columns(const ReferenceRule& rule, const arrow::Schema& reference_schema,
                                           const arrow::Schema& checked_schema) {
  std::vector<size_t> indices;
  indices.reserve(rule.reference_columns.size());
  for (size_t position = 0; position < rule.reference_columns.size(); ++position) {
    const std::string& name = rule.reference_columns[position];
    // The field count serves as the "not found" value, since no valid index can equal it.
    size_t found = reference_schema.fields.size();
    for (size_t c = 0; c < reference_schema.fields.size(); ++c) {
      if (reference_schema.fields[c].name == name) {
        found = c;
        break;
      }
    }
    if (found == reference_schema.fields.size()) {
      throw EngineError::contract(ErrorCode::MissingColumn, "Reference dataset `" + rule.reference +
                                                                "` has no column `" + name + "` for rule `" +
                                                                rule.name + "`");
    }
    // rule.indices runs parallel to reference_columns: entry i of each describes key part i. The
    // checked at() calls throw std::out_of_range if the lists or the schema do not line up.
    const arrow::DataType& checked = checked_schema.fields.at(rule.indices.at(position)).type;
    const arrow::DataType& reference = reference_schema.fields[found].type;
    if (!types_pair(checked, reference)) {
      throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                  "Reference rule `" + rule.name + "` pairs `" + arrow::display_text(checked) +
                                      "` with `" + arrow::display_text(reference) + "` at key position " +
                                      std::to_string(position));
    }
    indices.push_back(found);
  }
  return indices;
}

std::vector<BoundReference> scan_reference_datasets(const std::vector<ReferenceRule>& rules, BoundDatasets& bound,
                                                    const arrow::Schema& schema, const ResourceAccount& account,
                                                    uint64_t max_memory_bytes, uint64_t max_temp_bytes,
                                                    const CancelFlag& cancel) {
  std::vector<BoundReference> result;
  result.reserve(rules.size());
  // Example: rules on (orders, id), (orders, id) and (orders, code). The first scans orders, the
  // second reuses that scan, and the third misses the cache and fails as unbound because the
  // stream is already gone.
  std::map<ScanKey, ReferenceScan> cache;
  for (const ReferenceRule& rule : rules) {
    ScanKey scan_key{rule.reference, rule.reference_columns};
    auto cached = cache.find(scan_key);
    if (cached != cache.end()) {
      // Only the reading is shared: this rule's own key types still have to pair with the reference schema.
      bind_reference_columns(rule, *cached->second.reference_schema, schema);
      result.push_back(BoundReference{rule, cached->second});
      continue;
    }
    arrow::StreamReader reader = take_bound(bound, rule);
    const std::vector<size_t> columns = bind_reference_columns(rule, *reader.schema(), schema);
    ReferenceScan scan =
        scan_one(rule, std::move(reader), columns, account, max_memory_bytes, max_temp_bytes, cancel);
    // The key and the scan are both moved into the cache here, so the result is copied from the
    // inserted entry and not from the emptied locals.
    auto inserted = cache.emplace(std::move(scan_key), std::move(scan)).first;
    result.push_back(BoundReference{rule, inserted->second});
  }
  // Can only be judged after the loop, once each rule has taken its dataset. Throwing here also
  // drops the scans already collected in result and cache.
  if (!bound.empty()) {
    std::string names;
    for (const auto& [name, reader] : bound) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    throw EngineError::contract(ErrorCode::ReferenceUnbound, "No reference rule uses the bound dataset(s): " + names);
  }
  return result;
}

}  // namespace qv
