#include "scan/profile.h"

#include <cmath>
#include <utility>

#include "arrow/display_text.h"
#include "base/temp_dir.h"
#include "encoding/dataset_fingerprint.h"
#include "scan/cell_scan.h"
#include "scan/column_loops.h"
#include "scan/number_class.h"
#include "scan/scan_common.h"
#include "text/short_double.h"

namespace qv {
namespace {

// Numeric and timestamp columns have extremes; every other type has none.
bool tracks_extremes(arrow::TypeId id) { return with_number_type(id, [](auto) {}); }

// Once a value is known, a NaN on either side yields the other operand, so a NaN only stays while it is the only
// value seen; between equal values (0.0 and -0.0) the one seen first stays. Written out rather than as fmin and
// fmax, which turn a signalling NaN into a quiet one that the next number then replaces, extremes and all.
template <class T>
void track_extremes(ColumnProfileState& state, const arrow::ArrayView& array, int64_t end) {
  bool seen = state.min.has_value();
  double lo = seen ? *state.min : 0, hi = seen ? *state.max : 0;
  for_each_valid(array, end, [&](int64_t i) {
    const auto value = static_cast<double>(fixed_value<T>(array, i));
    if (!seen) {
      lo = hi = value;
      seen = true;
      return;
    }
    const bool number = value == value;
    if (!(lo <= value) && number) lo = value;
    if (!(hi >= value) && number) hi = value;
  });
  if (seen) state.min = lo, state.max = hi;
}

void track_column_extremes(ColumnProfileState& state, const arrow::ArrayView& array, int64_t end) {
  with_number_type(array.type().id, [&](auto stored) { track_extremes<decltype(stored)>(state, array, end); });
}

// One column's rows [0, end) of the batch. A budget refusal drops the column's counter for good; any other
// failure of its store moves the batch's bound to the cell that failed.
void profile_batch(ColumnProfileState& state, const arrow::ArrayView& array, int64_t end, uint64_t base_row,
                   bool extremes, BatchBound& bound, size_t column_idx) {
  const int64_t valid = count_valid(array, end);
  state.null_count += static_cast<uint64_t>(end - valid);
  state.non_null_count += static_cast<uint64_t>(valid);
  if (state.exact) {
    try {
      state.exact->add(array, end, base_row);
    } catch (const EngineError& error) {
      if (error.code() != ErrorCode::ResourceLimit) {
        bound.fail_at(state.exact->failed_row(), column_idx, std::current_exception());
        return;
      }
      state.exact.reset();
      state.distinct_limited = true;
    }
  }
  if (extremes) track_column_extremes(state, array, end);
}

JsonValue extreme_value(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return JsonValue::null();
  return JsonValue::number_text(short_double(*value));
}

}  // namespace

DistinctMode parse_distinct_mode(std::string_view text) {
  if (text == "none") return DistinctMode::None;
  if (text == "exact") return DistinctMode::Exact;
  throw EngineError::invalid_contract("Unsupported distinct mode `" + std::string(text) +
                                      "`; expected `none` or `exact`");
}

ColumnProfileState start_column_profile(DistinctMode mode, const ValueEncoder& encoder, const ResourceAccount& root,
                                        const std::optional<std::string>& temp_dir, DistinctSetup& setup) {
  ColumnProfileState state;
  if (mode == DistinctMode::Exact) state.exact.emplace(new_scan_distinct(encoder, root, temp_dir, setup));
  return state;
}

ColumnProfile finish_column_profile(const arrow::Field& field, ColumnProfileState state) {
  ColumnProfile profile;
  if (state.exact) profile.distinct_count = ScanDistinct::finish(std::move(*state.exact));
  if (state.counted) profile.distinct_count = state.counted;
  profile.name = field.name;
  profile.data_type = arrow::display_text(field.type);
  profile.null_count = state.null_count;
  profile.non_null_count = state.non_null_count;
  profile.distinct_limited = state.distinct_limited;
  profile.min = state.min;
  profile.max = state.max;
  return profile;
}

ProfileResult profile_stream(arrow::StreamReader reader, const ProfileOptions& options) {
  const arrow::Schema& schema = *reader.schema();
  const ResourceAccount root = root_account(scan_limits(options.max_memory_bytes, options.max_temp_bytes, 100));
  // Declared before the states, so that they outlive them: the directory, the sets' budget, the encoders.
  std::optional<TempDir> dir;
  std::optional<std::string> dir_path;
  if (options.distinct == DistinctMode::Exact) {
    dir.emplace(create_scan_temp_dir());
    dir_path = dir->path();
  }
  DistinctSetup setup(root.limits(), options.row_count_hint);
  CellScan scan(schema);
  std::vector<ColumnProfileState> states;
  states.reserve(schema.fields.size());
  for (size_t c = 0; c < schema.fields.size(); ++c) {
    states.push_back(start_column_profile(options.distinct, scan.encoder(c), root, dir_path, setup));
  }
  std::vector<bool> extremes(schema.fields.size());
  for (size_t c = 0; c < schema.fields.size(); ++c) extremes[c] = tracks_extremes(schema.fields[c].type.id);

  const uint64_t rows =
      scan.walk(reader, "record batch schema changed during profiling", [&](BatchBound& bound, uint64_t base_row) {
        for (size_t c = 0; c < states.size(); ++c) {
          profile_batch(states[c], scan.column(c), bound.end_for(c), base_row, extremes[c], bound, c);
        }
      });

  for (size_t c = 0; c < states.size(); ++c) {
    ColumnProfileState& state = states[c];
    if (!state.exact) continue;
    try {
      state.exact->check();
    } catch (const EngineError& error) {
      if (error.code() != ErrorCode::ResourceLimit) throw;
      state.exact.reset();
      state.distinct_limited = true;
      continue;
    }
    // Counts held in sets first: they cannot fail, and their memory then serves the stores' final merges.
    if (state.exact->in_sets()) {
      state.counted = ScanDistinct::finish(std::move(*state.exact));
      state.exact.reset();
    }
  }
  ProfileResult result;
  result.columns.reserve(states.size());
  for (size_t c = 0; c < states.size(); ++c) {
    result.columns.push_back(finish_column_profile(schema.fields[c], std::move(states[c])));
  }
  result.rows = rows;
  result.fingerprint = format_fingerprint(DatasetFingerprint{scan.finish(), rows, FingerprintVersion::V1});
  return result;
}

JsonValue profile_document(const ProfileResult& result) {
  JsonValue columns = JsonValue::array();
  for (const ColumnProfile& column : result.columns) {
    JsonValue item = JsonValue::object();
    item.set("data_type", JsonValue::string(column.data_type));
    item.set("distinct_count", column.distinct_count ? JsonValue::number(*column.distinct_count) : JsonValue::null());
    item.set("distinct_limited", JsonValue::boolean(column.distinct_limited));
    item.set("max", extreme_value(column.max));
    item.set("min", extreme_value(column.min));
    item.set("name", JsonValue::string(column.name));
    item.set("non_null_count", JsonValue::number(column.non_null_count));
    item.set("null_count", JsonValue::number(column.null_count));
    columns.push_back(std::move(item));
  }
  JsonValue document = JsonValue::object();
  document.set("columns", std::move(columns));
  document.set("fingerprint", JsonValue::string(result.fingerprint));
  document.set("rows", JsonValue::number(result.rows));
  return document;
}

}  // namespace qv
