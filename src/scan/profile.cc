#include "scan/profile.h"

#include <cmath>
#include <utility>

#include "arrow/display_text.h"
#include "base/temp_dir.h"
#include "encoding/dataset_fingerprint.h"
#include "scan/cell_scan.h"
#include "scan/number_reader.h"
#include "scan/scan_common.h"
#include "text/short_double.h"

namespace qv {
namespace {

// Numeric and timestamp columns have extremes; every other type has none.
bool tracks_extremes(arrow::TypeId id) {
  return number_class(id) != NumberClass::None || id == arrow::TypeId::Timestamp;
}

// Once a value is known, a NaN on either side yields the other operand (fmin and fmax do exactly that), so
// a NaN only stays while it is the only value seen.
void track_extremes(ColumnProfileState& state, double value) {
  state.min = state.min ? std::fmin(*state.min, value) : value;
  state.max = state.max ? std::fmax(*state.max, value) : value;
}

// A budget refusal drops the column's store for good; any other failure ends the call.
void insert_distinct(ColumnProfileState& state, std::string_view encoding, uint64_t row) {
  try {
    insert_exact_value(*state.exact, ExactValue::byte_value(encoding), row);
  } catch (const EngineError& error) {
    if (error.code() != ErrorCode::ResourceLimit) throw;
    state.exact.reset();
    state.distinct_limited = true;
  }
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

ColumnProfileState start_column_profile(DistinctMode mode, const ResourceAccount& root,
                                        const std::optional<std::string>& temp_dir,
                                        std::optional<uint64_t> row_count_hint) {
  ColumnProfileState state;
  if (mode == DistinctMode::Exact) state.exact.emplace(new_scan_store(root, temp_dir, row_count_hint));
  return state;
}

ColumnProfile finish_column_profile(const arrow::Field& field, ColumnProfileState state) {
  ColumnProfile profile;
  if (state.exact) profile.distinct_count = finish_exact_store(std::move(*state.exact)).distinct_count;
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
  // The directory is declared before the stores, so it is removed after them.
  std::optional<TempDir> dir;
  std::optional<std::string> dir_path;
  if (options.distinct == DistinctMode::Exact) {
    dir.emplace(create_scan_temp_dir());
    dir_path = dir->path();
  }
  std::vector<ColumnProfileState> states;
  states.reserve(schema.fields.size());
  for (size_t c = 0; c < schema.fields.size(); ++c) {
    states.push_back(start_column_profile(options.distinct, root, dir_path, options.row_count_hint));
  }
  std::vector<bool> extremes(schema.fields.size());
  for (size_t c = 0; c < schema.fields.size(); ++c) extremes[c] = tracks_extremes(schema.fields[c].type.id);

  CellScan scan(schema);
  std::vector<NumberReader> numbers(schema.fields.size());
  const uint64_t rows = scan.walk(
      reader, "record batch schema changed during profiling",
      [&] {
        for (size_t c = 0; c < states.size(); ++c) {
          if (extremes[c]) numbers[c] = NumberReader(scan.column(c));
        }
      },
      [&](size_t c, int64_t r, uint64_t absolute_row, std::string_view encoding, bool null) {
        ColumnProfileState& state = states[c];
        if (null) {
          ++state.null_count;
          return;
        }
        ++state.non_null_count;
        if (state.exact) insert_distinct(state, encoding, absolute_row);
        if (extremes[c]) track_extremes(state, numbers[c].double_at(r));
      });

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
