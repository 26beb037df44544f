/*
 * Finds how many rows, or key tuples, two Arrow streams have in common and reports it as a JSON
 * document. detect_leakage picks the columns of both sides, then collect_leakage_identities turns
 * each row into a BLAKE3 digest through IdentityBuilder and puts it in that side's exact store.
 * Once both streams are read, intersect_leakage_identities seals the stores and merges their two
 * ordered walks, counting distinct and shared digests. Equal rows meet because both sides build
 * their bytes in the same way, so the byte layout must stay the same for the two.
 */
#include "scan/leakage.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "arrow/display_text.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "distinct/cursor.h"
#include "encoding/byte_order.h"
#include "encoding/value_encoder.h"
#include "scan/scan_common.h"
#include "text/short_double.h"

namespace qv {
namespace {

// Domain tags, hashed with their terminating NUL.
constexpr std::string_view kKeyTag{"quorvalent:leakage:key:v2", 26};
// The explicit lengths take in the literal's closing NUL, which a string_view made from the bare
// literal would drop. Differing tags keep a key identity apart from a full-row identity over the
// same columns.
constexpr std::string_view kFullRowTag{"quorvalent:leakage:full-row:v2", 31};

// Samples are 32 bytes each, so their total must fit 64 bits.
constexpr uint64_t kMaxSamples = 576460752303423487;
// Caps the room set aside up front, so a large max_samples does not allocate its whole vector
// before a single match is found.
constexpr uint64_t kInitialSampleRoom = 1024;

// Builds the identity bytes of one row in a reused buffer: the tag, then per identity column its constant
// prefix (position, name, type text, nullability) and the length-prefixed cell encoding.
class IdentityBuilder {
 public:
  // Keeps a reference to `columns`, so the caller's vector must outlive the builder.
  IdentityBuilder(const arrow::Schema& schema, const std::vector<size_t>& columns, LeakageMode mode)
      : columns_(columns), tag_(mode == LeakageMode::Key ? kKeyTag : kFullRowTag) {
    for (size_t j = 0; j < columns.size(); ++j) {
      const arrow::Field& field = schema.fields[columns[j]];
      std::string prefix;
      // The position within the chosen columns goes in, not the schema index: a key that is column
      // 5 in one stream and column 2 in the other still gives equal bytes.
      append_u64(prefix, j);
      // The length in front fixes where the name ends; without it a name "ab" before a text "c"
      // would give the same bytes as "a" before "bc".
      append_u64(prefix, field.name.size());
      prefix += field.name;
      const std::string type_text = arrow::display_text(field.type);
      append_u64(prefix, type_text.size());
      prefix += type_text;
      prefix.push_back(field.nullable ? 1 : 0);
      prefixes_.push_back(std::move(prefix));
      encoders_.push_back(lenient_encoder_for_type(field.type));
    }
    views_.resize(columns.size());
  }

  // Must run before identity() is called for the rows of a batch, as identity() reads the views
  // set here.
  void start_batch(const arrow::RecordBatch& batch) {
    for (size_t j = 0; j < columns_.size(); ++j) views_[j] = batch.column(static_cast<int64_t>(columns_[j]));
  }

  //! UnsupportedType for a non-null cell without a canonical encoding.
  Digest32 identity(int64_t row) {
    // Starts over from the tag, so nothing of the previous row stays in the buffer.
    scratch_.assign(tag_);
    for (size_t j = 0; j < views_.size(); ++j) {
      scratch_ += prefixes_[j];
      const size_t length_at = scratch_.size();
      // Holds the place of the cell's length, which is known only after the cell has been encoded
      // behind it.
      append_u64(scratch_, 0);
      // A null is one zero byte and never reaches the encoder, so a null in a column without a
      // canonical encoding does not throw.
      if (is_null_cell(views_[j], row)) {
        scratch_.push_back('\0');
      } else {
        encode_value(encoders_[j], views_[j], row, scratch_);
      }
      // The 8 bytes taken off are the length field itself: with the field at 40 and the buffer
      // grown to 53, the cell has 53 - 40 - 8 = 5 bytes.
      patch_u64(scratch_, length_at, scratch_.size() - length_at - 8);
    }
    return blake3_digest(scratch_);
  }

 private:
  const std::vector<size_t>& columns_;
  std::string_view tag_;
  std::vector<std::string> prefixes_;
  std::vector<ValueEncoder> encoders_;
  std::vector<arrow::ArrayView> views_;
  std::string scratch_;
};

// Advances a walk, counting each identity it yields.
bool next_counted(DistinctCursor& cursor, ExactRecord& out, uint64_t& count) {
  // The count goes up only when a value was yielded, so it is the full distinct count once the
  // walk has been run to its end.
  if (!next_distinct_value(cursor, out)) return false;
  ++count;
  return true;
}

// Checks kind and size before copying, since a longer record would be written past the end of the
// digest.
Digest32 sample_of(const ExactRecord& record) {
  if (record.kind != ExactValueKind::Bytes) throw corrupt_data_error("Leakage intersection requires byte identities");
  if (record.bytes.size() != 32) throw corrupt_data_error("Leakage identity digest is not 32 bytes");
  Digest32 digest;
  std::copy(record.bytes.begin(), record.bytes.end(), digest.begin());
  return digest;
}

// The cursors walk a store's runs, so what is still buffered has to be spilled first; compaction
// comes after, so that it takes in the newly spilled run too.
void seal(ExactStore& store, const CancelFlag& cancel) {
  cancel.throw_if_set();
  spill_exact_buffer(store);
  compact_exact_runs(store);
}

// A side without identities has rate 0 rather than the NaN of 0 / 0; 3 shared of 4 distinct give
// 0.75.
double rate(uint64_t overlap, uint64_t distinct) {
  return distinct == 0 ? 0.0 : static_cast<double>(overlap) / static_cast<double>(distinct);
}

}  // namespace

// The first field of that name wins when a schema repeats it; -1 when there is none.
int64_t find_key_column(const arrow::Schema& schema, const std::string& name) {
  for (size_t c = 0; c < schema.fields.size(); ++c) {
    if (schema.fields[c].name == name) return static_cast<int64_t>(c);
  }
  return -1;
}

// Keeps the order of `keys`, which fixes each column's position in the identity. Both streams must
// therefore be resolved from the same list.
std::vector<size_t> resolve_leakage_keys(const arrow::Schema& schema, const std::vector<std::string>& keys) {
  std::vector<size_t> columns;
  columns.reserve(keys.size());
  for (const std::string& key : keys) {
    const int64_t index = find_key_column(schema, key);
    if (index < 0) throw EngineError::missing_column(key);
    columns.push_back(static_cast<size_t>(index));
  }
  return columns;
}

// Reads the stream to its end and returns its number of rows, duplicates included; repeated
// identities are folded later, by the distinct walk.
uint64_t collect_leakage_identities(arrow::StreamReader& reader, const std::vector<size_t>& columns,
                                    LeakageMode mode, ExactStore& store, const CancelFlag& cancel) {
  const std::shared_ptr<const arrow::Schema> schema = reader.schema();
  IdentityBuilder builder(*schema, columns, mode);
  uint64_t row_number = 0;
  while (true) {
    cancel.throw_if_set();
    std::optional<arrow::RecordBatch> batch = reader.next();
    if (!batch) break;
    // The builder's prefixes and encoders were made from the first schema and would not fit
    // another one. Comparing addresses first saves the deep comparison for batches that share the
    // reader's schema object.
    if (&batch->schema() != schema.get() && !arrow::equal_schemas(batch->schema(), *schema, true)) {
      throw EngineError::schema_mismatch("record batch schema changed during leakage scanning");
    }
    builder.start_batch(*batch);
    const int64_t batch_rows = batch->num_rows();
    for (int64_t r = 0; r < batch_rows; ++r) {
      const Digest32 identity = builder.identity(r);
      insert_exact_value(store,
                         ExactValue::byte_value({reinterpret_cast<const char*>(identity.data()), identity.size()}),
                         row_number);
      // Tested before the increment, so the returned count cannot wrap to 0.
      if (row_number == UINT64_MAX) throw corrupt_data_error("Leakage row count overflowed usize");
      ++row_number;
    }
  }
  return row_number;
}

// Seals both stores, then steps through them as in a merge, so the walks hold one current record
// per side rather than whole sets. This relies on both cursors yielding values in the order of
// compare_exact_record_values.
LeakageIntersection intersect_leakage_identities(ExactStore& train, ExactStore& test, uint64_t max_samples,
                                                 const CancelFlag& cancel) {
  seal(train, cancel);
  seal(test, cancel);
  // Guards the product on the next line: 2^59 - 1 samples take 2^64 - 32 bytes, and one more would
  // wrap to 0.
  if (max_samples > kMaxSamples) throw corrupt_data_error("Leakage sample size overflowed");
  // Reserves for the full max_samples, however few are found, and holds the reservation until the
  // function returns; 1000 samples reserve 32000 bytes.
  const Reservation sample_room = reserve_bytes(train.account(), max_samples * 32, ResourceKind::Memory);
  DistinctCursor train_walk = open_distinct_cursor(train.runs(), train.account(), cancel);
  DistinctCursor test_walk = open_distinct_cursor(test.runs(), test.account(), cancel);

  LeakageIntersection result;
  result.samples.reserve(static_cast<size_t>(std::min(max_samples, kInitialSampleRoom)));
  ExactRecord t;
  ExactRecord s;
  bool has_t = next_counted(train_walk, t, result.train_distinct);
  bool has_s = next_counted(test_walk, s, result.test_distinct);
  // The smaller side advances. With train {a, c, d} and test {b, c, e}, a and b are passed over, c
  // is shared, and d ends the train walk with e pending. The loops after this one drain what is
  // left, as the distinct counts need complete walks.
  while (has_t && has_s) {
    cancel.throw_if_set();
    const int order = compare_exact_record_values(t, s);
    if (order < 0) {
      has_t = next_counted(train_walk, t, result.train_distinct);
    } else if (order > 0) {
      has_s = next_counted(test_walk, s, result.test_distinct);
    } else {
      // The samples are the first shared digests in walk order, so the order of the input rows
      // does not change them. Counting goes on after the limit is reached.
      if (result.samples.size() < max_samples) result.samples.push_back(sample_of(t));
      ++result.overlap_count;
      has_t = next_counted(train_walk, t, result.train_distinct);
      has_s = next_counted(test_walk, s, result.test_distinct);
    }
  }
  while (has_t) has_t = next_counted(train_walk, t, result.train_distinct);
  while (has_s) has_s = next_counted(test_walk, s, result.test_distinct);
  return result;
}

JsonValue detect_leakage(arrow::StreamReader train, arrow::StreamReader test, const LeakageOptions& options) {
  const arrow::Schema& train_schema = *train.schema();
  const arrow::Schema& test_schema = *test.schema();
  const LeakageMode mode = options.keys.empty() ? LeakageMode::FullRow : LeakageMode::Key;
  std::vector<size_t> train_columns;
  std::vector<size_t> test_columns;
  if (mode == LeakageMode::FullRow) {
    // Identities hold column positions, names and types, so rows of differing schemas could not
    // match and would pass for a clean result.
    if (!arrow::equal_schemas(train_schema, test_schema, true)) {
      throw EngineError::schema_mismatch("full-row leakage detection requires identical Arrow schemas");
    }
    for (size_t c = 0; c < train_schema.fields.size(); ++c) train_columns.push_back(c);
    test_columns = train_columns;
  } else {
    train_columns = resolve_leakage_keys(train_schema, options.keys);
    test_columns = resolve_leakage_keys(test_schema, options.keys);
    // The two indexes may differ between the schemas, but the fields behind them must agree, as
    // their names, type texts and nullability are part of the hashed bytes.
    for (size_t j = 0; j < train_columns.size(); ++j) {
      const arrow::Field& a = train_schema.fields[train_columns[j]];
      const arrow::Field& b = test_schema.fields[test_columns[j]];
      // The top-level fields' own metadata does not take part in identities; everything inside the type does.
      if (a.name != b.name || a.nullable != b.nullable || !arrow::equal_types(a.type, b.type, true)) {
        throw EngineError::schema_mismatch("logical leakage key " + std::to_string(j) +
                                           " has incompatible Arrow fields");
      }
    }
  }

  // Declared before the stores, so it is removed after their run files.
  const TempDir dir = create_scan_temp_dir();
  const ResourceAccount root =
      root_account(scan_limits(options.max_memory_bytes, options.max_temp_bytes, options.max_samples));
  // Both sides get the caller's full limits rather than half each, under the one root account.
  const ResourceAccount train_account = child_account(root, options.max_memory_bytes, options.max_temp_bytes);
  const ResourceAccount test_account = child_account(root, options.max_memory_bytes, options.max_temp_bytes);
  const CancelFlag cancel;
  ExactStore train_store = new_exact_store(ExactValueKind::Bytes, train_account, dir.path(), std::nullopt, cancel);
  ExactStore test_store = new_exact_store(ExactValueKind::Bytes, test_account, dir.path(), std::nullopt, cancel);

  const uint64_t train_rows = collect_leakage_identities(train, train_columns, mode, train_store, cancel);
  const uint64_t test_rows = collect_leakage_identities(test, test_columns, mode, test_store, cancel);
  const LeakageIntersection found = intersect_leakage_identities(train_store, test_store, options.max_samples, cancel);

  JsonValue keys = JsonValue::array();
  for (const std::string& key : options.keys) keys.push_back(JsonValue::string(key));
  JsonValue samples = JsonValue::array();
  for (const Digest32& sample : found.samples) samples.push_back(JsonValue::string(hex_lower(sample)));
  JsonValue document = JsonValue::object();
  document.set("detected", JsonValue::boolean(found.overlap_count > 0));
  document.set("mode", JsonValue::string(mode == LeakageMode::Key ? "key" : "full_row"));
  document.set("keys", std::move(keys));
  document.set("train_rows", JsonValue::number(train_rows));
  document.set("test_rows", JsonValue::number(test_rows));
  document.set("overlap_count", JsonValue::number(found.overlap_count));
  // The denominator is distinct identities, not rows: 10 train rows with 4 distinct identities, 2
  // of them shared, give 0.5.
  document.set("train_overlap_rate",
               JsonValue::number_text(short_double(rate(found.overlap_count, found.train_distinct))));
  document.set("test_overlap_rate", JsonValue::number_text(short_double(rate(found.overlap_count, found.test_distinct))));
  document.set("sample_fingerprints", std::move(samples));
  // With max_samples 0 a single shared identity already sets this.
  document.set("truncated", JsonValue::boolean(found.overlap_count > found.samples.size()));
  return document;
}

}  // namespace qv
