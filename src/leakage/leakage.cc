#include "leakage/leakage.h"


#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "arrow/schema_difference.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "distinct/run.h"
#include "base/flat_buffer.h"
#include "distinct/store.h"
#include "distinct/walk.h"
#include "leakage/identity_builder.h"
#include "leakage/identity_overlap.h"
#include "leakage/identity_sort.h"
#include "text/debug_quote.h"
#include "text/short_double.h"

namespace qv {
namespace {

// Domain tags, hashed with their terminating NUL.
constexpr std::string_view kKeyTag{"quorvalent:leakage:key:v2", 26};
constexpr std::string_view kFullRowTag{"quorvalent:leakage:full-row:v2", 31};

// Samples are 32 bytes each, so their total must fit 64 bits.
constexpr uint64_t kMaxSamples = 576460752303423487;
constexpr uint64_t kInitialSampleRoom = 1024;

// Rows are turned into identities this many at a time, and the identities then go into the side's buffer or
// store as one block. 32 KiB of identities.
constexpr size_t kSliceRows = IdentityBuilder::kSliceRows;

// The in-memory buffer's growth, in identities: the first step is one 2 MiB mapping granule; steps double up to
// 64 MiB and stay there, so the last step wastes at most that much of the budget while the mapping is grown
// without copying. A budget that cannot grant the first step leaves the side in its store from the start.
constexpr size_t kFirstGrowthIds = (size_t{2} << 20) / sizeof(Digest32);
constexpr size_t kLargestGrowthIds = (size_t{64} << 20) / sizeof(Digest32);
// Identities moved from the buffer to the store at a time; their memory is handed back before they are inserted.
constexpr size_t kMoveIds = kSliceRows;

void insert_into_store(ExactStore& store, const Digest32* ids, size_t count, uint64_t first_row) {
  std::string_view values[64];
  for (size_t at = 0; at < count; at += 64) {
    const size_t n = std::min<size_t>(64, count - at);
    for (size_t k = 0; k < n; ++k) values[k] = {reinterpret_cast<const char*>(ids[at + k].data()), 32};
    insert_exact_byte_values(store, values, n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1, first_row + at);
  }
}

// One side's identities. While the buffer can grow on the side's account they stay in memory in row order (an
// identity's index is its row), and the intersection sorts them there; once it cannot, they move into the
// side's exact store with their rows, and the later rows go there directly, so the store then holds exactly
// the (identity, row) entries of the side and spills, compacts and walks them under the budget.
class LeakageSide {
 public:
  explicit LeakageSide(ExactStore& store) : store_(store) {}

  bool in_memory() const { return in_memory_; }
  ExactStore& store() { return store_; }
  //! For a side in memory: its identities, in row order until sort_distinct().
  Digest32* begin() { return ids_.data(); }
  Digest32* end() { return ids_.data() + held_; }
  size_t size() const { return held_; }

  void add(const Digest32* ids, size_t count, uint64_t first_row) {
    if (in_memory_ && !room_for(count)) move_to_store();
    if (in_memory_) {
      ids_.append(ids, count);
      held_ += count;
    } else {
      insert_into_store(store_, ids, count, first_row);
    }
  }

  //! A side in a store spills what it buffers and compacts its runs; one in memory stays as it is.
  void seal(const CancelFlag& cancel) {
    cancel.throw_if_set();
    if (in_memory_) return;
    spill_exact_buffer(store_);
    compact_exact_runs(store_);
  }

  //! For a side in memory: keeps its distinct identities, ascending.
  void sort_distinct() { held_ = sort_unique_identities(ids_.data(), ids_.size()); }

 private:
  bool room_for(size_t count) {
    const size_t needed = ids_.size() + count;
    if (needed <= ids_.capacity()) return true;
    size_t step = ids_.capacity() == 0 ? kFirstGrowthIds : std::min(ids_.capacity(), kLargestGrowthIds);
    // Under pressure a smaller step keeps the side in memory a little longer, down to the first step's size.
    for (;; step /= 2) {
      if (step < needed - ids_.capacity() || step < kFirstGrowthIds) return false;
      try {
        Reservation grown = reserve_bytes(store_.account(), step * sizeof(Digest32), ResourceKind::Memory);
        ids_.reserve(ids_.capacity() + step);
        reservations_.push_back(std::move(grown));
        return true;
      } catch (const EngineError& error) {
        if (error.code() != ErrorCode::ResourceLimit) throw;
      }
    }
  }

  // Moves every buffered identity into the store, from the end, a slice at a time: the slice is copied aside
  // and the memory it held handed back (reservation and pages) before the store takes it, so the store's buffer
  // can use what the side's buffer gives up and the two together stay within the budget.
  void move_to_store() {
    std::vector<Digest32> moving(kMoveIds);
    size_t held = ids_.size();
    while (held > 0) {
      const size_t n = std::min(held, kMoveIds);
      held -= n;
      std::memcpy(moving.data(), ids_.data() + held, n * sizeof(Digest32));
      reservations_.clear();
      if (held > 0) {
        reservations_.push_back(reserve_bytes(store_.account(), held * sizeof(Digest32), ResourceKind::Memory));
      }
      ids_.discard_from(held);
      insert_into_store(store_, moving.data(), n, held);
    }
    ids_.release();
    held_ = 0;
    in_memory_ = false;
  }

  ExactStore& store_;
  FlatBuffer<Digest32> ids_;
  std::vector<Reservation> reservations_;
  size_t held_ = 0;
  bool in_memory_ = true;
};

double rate(uint64_t overlap, uint64_t distinct) {
  return distinct == 0 ? 0.0 : static_cast<double>(overlap) / static_cast<double>(distinct);
}

// A side's distinct identities in ascending order: the sorted buffer, or the walk of the store's runs, which skips
// repeats.
class IdentityWalk {
 public:
  IdentityWalk(LeakageSide& side, const CancelFlag& cancel) : cancel_(cancel) {
    if (side.in_memory()) {
      at_ = side.begin();
      end_ = side.end();
      return;
    }
    // The caller checks the runs when the intersection fails.
    walked_.emplace(side.store().walk(RunCheck::AfterFailure));
    walked_->walk().start_distinct();
  }

  //! Moves to the next identity; false at the end.
  bool next() {
    cancel_.throw_if_set();
    if (!walked_) {
      if (started_) ++at_;
      started_ = true;
      return at_ != end_;
    }
    ExactWalk& walk = walked_->walk();
    if (!walk.next_distinct()) return false;
    const ExactRecordView& value = walk.value();
    if (value.kind != ExactValueKind::Bytes) throw corrupt_data_error("Leakage intersection requires byte identities");
    if (value.len != 32) throw corrupt_data_error("Leakage identity digest is not 32 bytes");
    std::memcpy(current_.data(), value.data, 32);
    at_ = &current_;
    return true;
  }

  //! The current identity; valid until the next step.
  const Digest32& value() const { return *at_; }

 private:
  const CancelFlag& cancel_;
  // A side in memory.
  const Digest32* at_ = nullptr;
  const Digest32* end_ = nullptr;
  bool started_ = false;
  // A side in its store.
  std::optional<ExactStore::Walked> walked_;
  Digest32 current_{};
};

// Advances a walk, counting each identity it yields.
bool next_counted(IdentityWalk& walk, uint64_t& count) {
  if (!walk.next()) return false;
  ++count;
  return true;
}

}  // namespace

int64_t find_key_column(const arrow::Schema& schema, const std::string& name) {
  for (size_t c = 0; c < schema.fields.size(); ++c) {
    if (schema.fields[c].name == name) return static_cast<int64_t>(c);
  }
  return -1;
}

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

namespace {

// Reads the whole stream into the side; returns its row count.
uint64_t collect_leakage_identities(arrow::StreamReader& reader, const std::vector<size_t>& columns,
                                    LeakageMode mode, LeakageSide& side, const CancelFlag& cancel) {
  const std::shared_ptr<const arrow::Schema> schema = reader.schema();
  IdentityBuilder builder(*schema, columns, mode == LeakageMode::Key ? kKeyTag : kFullRowTag);
  std::vector<Digest32> slice(kSliceRows);
  uint64_t row_number = 0;
  while (true) {
    cancel.throw_if_set();
    std::optional<arrow::RecordBatch> batch = reader.next();
    if (!batch) break;
    if (&batch->schema() != schema.get() && !arrow::equal_schemas(batch->schema(), *schema, true)) {
      throw EngineError::schema_mismatch("record batch schema changed during leakage scanning");
    }
    builder.start_batch(*batch);
    const auto batch_rows = static_cast<uint64_t>(batch->num_rows());
    for (uint64_t first = 0; first < batch_rows; first += kSliceRows) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(kSliceRows, batch_rows - first));
      builder.identities(static_cast<int64_t>(first), count, slice.data());
      // A row numbered UINT64_MAX would make the count wrap.
      if (count > UINT64_MAX - row_number) throw corrupt_data_error("Leakage row count overflowed usize");
      side.add(slice.data(), count, row_number);
      row_number += count;
    }
  }
  return row_number;
}

// Seals both sides and merges their distinct identities.
LeakageIntersection intersect_leakage_identities(LeakageSide& train, LeakageSide& test, uint64_t max_samples,
                                                 const CancelFlag& cancel) {
  train.seal(cancel);
  test.seal(cancel);
  if (max_samples > kMaxSamples) throw corrupt_data_error("Leakage sample size overflowed");
  const Reservation sample_room = reserve_bytes(train.store().account(), max_samples * 32, ResourceKind::Memory);
  LeakageIntersection result;
  result.samples.reserve(static_cast<size_t>(std::min(max_samples, kInitialSampleRoom)));
  if (train.in_memory() && test.in_memory()) {
    const IdentityOverlap overlap =
        overlap_identities(train.begin(), train.size(), test.begin(), test.size(), max_samples, result.samples, cancel);
    result.train_distinct = overlap.left_distinct;
    result.test_distinct = overlap.right_distinct;
    result.overlap_count = overlap.common;
    return result;
  }
  // A side still in memory is walked in order beside the other's store.
  if (train.in_memory()) train.sort_distinct();
  if (test.in_memory()) test.sort_distinct();
  // The runs are not checked whole before the walks, as nothing found leaves before both walks end, where every
  // reader has compared its run's digest; a failure has the sides' runs checked whole, train's first, so that it is
  // the error checking each side's runs first would have given. Not reading every run twice took 10 M + 2 M rows in
  // key mode under 64 MiB from 2.78-2.88 s to 2.53-2.66 s (best of four calls, three alternating processes,
  // measured; bench_leakage.py --max-memory 67108864).
  auto stored_runs = [&] {
    std::vector<std::span<const ExactRun>> lists;
    for (LeakageSide* side : {&train, &test}) {
      if (!side->in_memory()) lists.push_back(side->store().runs());
    }
    return lists;
  };
  with_run_check(RunCheck::AfterFailure, cancel, stored_runs, [&] {
    IdentityWalk train_walk(train, cancel);
    IdentityWalk test_walk(test, cancel);
    bool has_t = next_counted(train_walk, result.train_distinct);
    bool has_s = next_counted(test_walk, result.test_distinct);
    while (has_t && has_s) {
      const int order = std::memcmp(train_walk.value().data(), test_walk.value().data(), 32);
      if (order < 0) {
        has_t = next_counted(train_walk, result.train_distinct);
      } else if (order > 0) {
        has_s = next_counted(test_walk, result.test_distinct);
      } else {
        if (result.samples.size() < max_samples) result.samples.push_back(train_walk.value());
        ++result.overlap_count;
        has_t = next_counted(train_walk, result.train_distinct);
        has_s = next_counted(test_walk, result.test_distinct);
      }
    }
    while (has_t) has_t = next_counted(train_walk, result.train_distinct);
    while (has_s) has_s = next_counted(test_walk, result.test_distinct);
  });
  return result;
}

}  // namespace

namespace {

constexpr arrow::SchemaSides kSides{"train", "test"};

// The identity columns of each side, in identity order; refuses sides whose identity fields differ, with a note
// on what differs first.
std::pair<std::vector<size_t>, std::vector<size_t>> leakage_columns(const arrow::Schema& train_schema,
                                                                    const arrow::Schema& test_schema,
                                                                    const std::vector<std::string>& keys) {
  std::vector<size_t> train_columns;
  if (keys.empty()) {
    if (!arrow::equal_schemas(train_schema, test_schema, true)) {
      EngineError error = EngineError::schema_mismatch("full-row leakage detection requires identical Arrow schemas");
      error.set_note(arrow::schema_difference(train_schema, test_schema, kSides, true));
      throw error;
    }
    for (size_t c = 0; c < train_schema.fields.size(); ++c) train_columns.push_back(c);
    return {train_columns, train_columns};
  }
  train_columns = resolve_leakage_keys(train_schema, keys);
  std::vector<size_t> test_columns = resolve_leakage_keys(test_schema, keys);
  for (size_t j = 0; j < train_columns.size(); ++j) {
    const arrow::Field& a = train_schema.fields[train_columns[j]];
    const arrow::Field& b = test_schema.fields[test_columns[j]];
    // The top-level fields' own metadata does not take part in identities; everything inside the type does.
    if (a.name != b.name || a.nullable != b.nullable || !arrow::equal_types(a.type, b.type, true)) {
      EngineError error =
          EngineError::schema_mismatch("logical leakage key " + std::to_string(j) + " has incompatible Arrow fields");
      // Both fields were found by the key's name, so only their types and nullability can differ.
      error.set_note(arrow::field_difference(a, b, "key " + std::to_string(j) + " " + debug_quoted(a.name), kSides,
                                             false));
      throw error;
    }
  }
  return {std::move(train_columns), std::move(test_columns)};
}

JsonValue leakage_document(const LeakageMeasurement& measured, const std::vector<std::string>& key_names) {
  const LeakageIntersection& found = measured.found;
  JsonValue keys = JsonValue::array();
  for (const std::string& key : key_names) keys.push_back(JsonValue::string(key));
  JsonValue samples = JsonValue::array();
  for (const Digest32& sample : found.samples) samples.push_back(JsonValue::string(hex_lower(sample)));
  JsonValue document = JsonValue::object();
  document.set("detected", JsonValue::boolean(found.overlap_count > 0));
  document.set("mode", JsonValue::string(key_names.empty() ? "full_row" : "key"));
  document.set("keys", std::move(keys));
  document.set("train_rows", JsonValue::number(measured.train_rows));
  document.set("test_rows", JsonValue::number(measured.test_rows));
  document.set("overlap_count", JsonValue::number(found.overlap_count));
  document.set("train_overlap_rate",
               JsonValue::number_text(short_double(rate(found.overlap_count, found.train_distinct))));
  document.set("test_overlap_rate", JsonValue::number_text(short_double(rate(found.overlap_count, found.test_distinct))));
  document.set("sample_fingerprints", std::move(samples));
  document.set("truncated", JsonValue::boolean(found.overlap_count > found.samples.size()));
  return document;
}

}  // namespace

LeakageMeasurement measure_leakage(arrow::StreamReader train, arrow::StreamReader test,
                                   const LeakageOptions& options) {
  const LeakageMode mode = options.keys.empty() ? LeakageMode::FullRow : LeakageMode::Key;
  const auto [train_columns, test_columns] = leakage_columns(*train.schema(), *test.schema(), options.keys);

  // Declared before the stores, so it is removed after their run files.
  const TempDir dir = TempDir::for_call();
  const ResourceAccount root = root_account(
      ResourceLimits{options.max_memory_bytes, options.max_temp_bytes, 100000, options.max_samples});
  const ResourceAccount train_account = child_account(root, options.max_memory_bytes, options.max_temp_bytes);
  const ResourceAccount test_account = child_account(root, options.max_memory_bytes, options.max_temp_bytes);
  const CancelFlag cancel;
  // The stores are used only once a side outgrows memory; they then start from the largest buffer a hint may ask
  // for (an eighth of the budget), and grow while the budget allows.
  ExactStore train_store =
      new_exact_store(ExactValueKind::Bytes, train_account, dir.path(), kMaxByteEntryBudget, cancel);
  ExactStore test_store = new_exact_store(ExactValueKind::Bytes, test_account, dir.path(), kMaxByteEntryBudget, cancel);
  LeakageSide train_side(train_store);
  LeakageSide test_side(test_store);

  LeakageMeasurement measured;
  measured.train_rows = collect_leakage_identities(train, train_columns, mode, train_side, cancel);
  measured.test_rows = collect_leakage_identities(test, test_columns, mode, test_side, cancel);
  measured.train_in_store = !train_side.in_memory();
  measured.test_in_store = !test_side.in_memory();
  measured.found = intersect_leakage_identities(train_side, test_side, options.max_samples, cancel);
  return measured;
}

JsonValue detect_leakage(arrow::StreamReader train, arrow::StreamReader test, const LeakageOptions& options) {
  return leakage_document(measure_leakage(std::move(train), std::move(test), options), options.keys);
}

}  // namespace qv
