#include "scan/suggest.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "base/checked.h"
#include "base/temp_dir.h"
#include "base/version.h"
#include "encoding/dataset_fingerprint.h"
#include "hash/hex.h"
#include "scan/cell_scan.h"
#include "scan/column_loops.h"
#include "scan/scan_common.h"
#include "text/short_double.h"

namespace qv {
namespace {

bool is_string_type(arrow::TypeId id) {
  return id == arrow::TypeId::Utf8 || id == arrow::TypeId::LargeUtf8 || id == arrow::TypeId::Utf8View;
}

// One value into the range, with comparisons in the value's own type. The initial extremes make the first
// value replace both and pass the order test.
template <class T>
void observe_range(T value, T& min, T& max, T& last, bool& monotonic) {
  if (value < last) monotonic = false;
  if (value < min) min = value;
  if (value > max) max = value;
  last = value;
}

// The column's values of rows [0, end) into its range, read as Slot (i64, u64 or f64) from the stored T.
template <class T, class Slot>
void observe_values(const arrow::ArrayView& array, int64_t end, Slot& min, Slot& max, Slot& last, bool& monotonic) {
  Slot lo = min, hi = max, previous = last;
  bool ordered = monotonic;
  for_each_valid(array, end, [&](int64_t i) {
    const auto value = static_cast<Slot>(fixed_value<T>(array, i));
    if constexpr (std::is_floating_point_v<Slot>) {
      if (!std::isfinite(value)) return;  // NaN and the infinities move neither the extremes nor the order
    }
    observe_range(value, lo, hi, previous, ordered);
  });
  min = lo, max = hi, last = previous, monotonic = ordered;
}

void observe_column_range(ColumnObservation& o, const arrow::ArrayView& array, int64_t end) {
  with_number_type(array.type().id, [&](auto stored) {
    using T = decltype(stored);
    if constexpr (std::is_floating_point_v<T>) {
      observe_values<T>(array, end, o.min.float_value, o.max.float_value, o.last.float_value, o.monotonic);
    } else if constexpr (std::is_signed_v<T>) {
      observe_values<T>(array, end, o.min.signed_value, o.max.signed_value, o.last.signed_value, o.monotonic);
    } else {
      observe_values<T>(array, end, o.min.unsigned_value, o.max.unsigned_value, o.last.unsigned_value,
                        o.monotonic);
    }
  });
}

// The texts of rows [0, end) into the column's set, until it outgrows `max_categories`. The texts met in the
// batch are remembered in a small table of the set's own strings, keyed by their length, first and last 8 bytes,
// so that most rows of a column of few texts are one lookup there rather than a search of the set: a suggestion
// over the four columns of few texts of bench_profile.py's order lines (6 M rows) took 1.26 s of CPU searching
// the set for each text unlike the one before, 0.83 s so (medians of 3). The set stays the record, and its order
// the output's.
void observe_categories(ColumnObservation& observation, const arrow::ArrayView& array, int64_t end,
                        uint64_t max_categories) {
  // A text's head is its first 8 bytes (all of a shorter one) and its tail its last 8: with the length they make
  // the key, which holds the whole of a text of up to 16 bytes.
  struct Seen {
    uint64_t head = 0, tail = 0;
    size_t len = SIZE_MAX;  // never a text's: the slot is empty
    const std::string* text = nullptr;
  };
  constexpr int kSeenBits = 6;
  std::array<Seen, size_t{1} << kSeenBits> seen{};
  for_each_bytes(array, end, [&](int64_t, std::string_view text) {
    if (!observation.categories) return;
    const size_t len = text.size();
    uint64_t head, tail = 0;
    if (len < 8) {
      head = short_text_word(text.data(), len);
    } else {
      std::memcpy(&head, text.data(), 8);
      std::memcpy(&tail, text.data() + len - 8, 8);
    }
    Seen& slot = seen[((head ^ tail) * 0x9e3779b97f4a7c15 + len) >> (64 - kSeenBits)];
    if (slot.len == len && slot.head == head && slot.tail == tail &&
        (len <= 16 || std::memcmp(slot.text->data() + 8, text.data() + 8, len - 16) == 0)) {
      return;
    }
    std::set<std::string, std::less<>>& categories = *observation.categories;
    auto at = categories.find(text);
    if (at == categories.end()) {
      at = categories.emplace(text).first;
      if (categories.size() > max_categories) return observation.categories.reset();
    }
    slot = Seen{head, tail, len, &*at};
  });
}

// One column's rows [0, end) of the batch. Any failure of its store moves the batch's bound to the cell that
// failed: the suggestion has no fallback.
void observe_batch(ColumnObservation& observation, const arrow::ArrayView& array, int64_t end, uint64_t base_row,
                   uint64_t max_categories, BatchBound& bound, size_t column_idx) {
  const int64_t valid = count_valid(array, end);
  observation.null_count += static_cast<uint64_t>(end - valid);
  observation.non_null_count += static_cast<uint64_t>(valid);
  if (observation.exact) {
    try {
      observation.exact->add(array, end, base_row);
    } catch (const EngineError&) {
      bound.fail_at(observation.exact->failed_row(), column_idx, std::current_exception());
      return;
    }
  }
  if (observation.range_kind != RangeKind::None) observe_column_range(observation, array, end);
  if (observation.categories) observe_categories(observation, array, end, max_categories);
}

// ---- bounds

// x as u64, truncated toward zero (callers round up first): below zero and NaN give 0, at or above 2^64 the
// largest u64.
uint64_t saturating_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// x as i64, truncated toward zero (callers round up first): at or below zero and NaN give 0, at or above 2^63 the
// largest i64.
int64_t saturating_i64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(x);
}

JsonValue float_bound(double value) {
  return std::isfinite(value) ? JsonValue::number_text(short_double(value)) : JsonValue::null();
}

// The observed extremes widened by t on each side, as the JSON values of `min` and `max`.
std::pair<JsonValue, JsonValue> widened_bounds(const ColumnObservation& observation, double t) {
  switch (observation.range_kind) {
    case RangeKind::Float: {
      const double min = observation.min.float_value;
      const double max = observation.max.float_value;
      const double d = (max - min) * t;
      return {float_bound(min - d), float_bound(max + d)};
    }
    case RangeKind::Unsigned: {
      if (observation.non_null_count == 0) return {JsonValue::null(), JsonValue::null()};
      const uint64_t min = observation.min.unsigned_value;
      const uint64_t max = observation.max.unsigned_value;
      const uint64_t d = saturating_u64(std::ceil(static_cast<double>(max - min) * t));
      const uint64_t lower = min > d ? min - d : 0;
      const uint64_t upper = max > UINT64_MAX - d ? UINT64_MAX : max + d;
      return {JsonValue::number(lower), JsonValue::number(upper)};
    }
    case RangeKind::Signed: {
      if (observation.non_null_count == 0) return {JsonValue::null(), JsonValue::null()};
      const int64_t min = observation.min.signed_value;
      const int64_t max = observation.max.signed_value;
      const __int128 width = static_cast<__int128>(max) - static_cast<__int128>(min);
      const int64_t d = saturating_i64(std::ceil(static_cast<double>(width) * t));
      int64_t lower;
      int64_t upper;
      if (sub_overflows(min, d, &lower)) lower = INT64_MIN;
      if (add_overflows(max, d, &upper)) upper = INT64_MAX;
      return {JsonValue::number(lower), JsonValue::number(upper)};
    }
    case RangeKind::None: break;
  }
  return {JsonValue::null(), JsonValue::null()};
}

// Strictly increasing somewhere and never decreasing: the range would only hold for data seen so far.
bool strictly_ranged(const ColumnObservation& observation) {
  switch (observation.range_kind) {
    case RangeKind::Signed: return observation.min.signed_value < observation.max.signed_value;
    case RangeKind::Unsigned: return observation.min.unsigned_value < observation.max.unsigned_value;
    case RangeKind::Float: return observation.min.float_value < observation.max.float_value;
    case RangeKind::None: break;
  }
  return false;
}

// ---- types

const char* type_name(arrow::TypeId id) {
  using arrow::TypeId;
  switch (id) {
    case TypeId::Boolean: return "boolean";
    case TypeId::Int8: return "int8";
    case TypeId::Int16: return "int16";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt8: return "uint8";
    case TypeId::UInt16: return "uint16";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float32: return "float32";
    case TypeId::Float64: return "float64";
    case TypeId::Date32: return "date32";
    case TypeId::Date64: return "date64";
    case TypeId::Binary: return "binary";
    case TypeId::LargeBinary: return "large_binary";
    case TypeId::BinaryView: return "binary_view";
    case TypeId::Utf8: return "utf8";
    case TypeId::LargeUtf8: return "large_utf8";
    case TypeId::Utf8View: return "utf8_view";
    default: return nullptr;
  }
}

const char* unit_name(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second: return "s";
    case arrow::TimeUnit::Millisecond: return "ms";
    case arrow::TimeUnit::Microsecond: return "us";
    case arrow::TimeUnit::Nanosecond: return "ns";
  }
  return "s";
}

// The declared type of a column, or nothing for a type the contract language cannot declare.
std::optional<JsonValue> suggested_type(const arrow::DataType& type) {
  if (type.id == arrow::TypeId::Timestamp) {
    JsonValue object = JsonValue::object();
    object.set("name", JsonValue::string("timestamp"));
    object.set("unit", JsonValue::string(unit_name(type.time_unit)));
    object.set("timezone", type.timezone ? JsonValue::string(*type.timezone) : JsonValue::null());
    return object;
  }
  if (type.id == arrow::TypeId::Decimal128) {
    JsonValue object = JsonValue::object();
    object.set("name", JsonValue::string("decimal128"));
    object.set("precision", JsonValue::number(static_cast<int64_t>(type.precision)));
    object.set("scale", JsonValue::number(static_cast<int64_t>(type.scale)));
    return object;
  }
  if (const char* name = type_name(type.id)) return JsonValue::string(name);
  return std::nullopt;
}

JsonValue review_item(const std::string& column, const char* reason) {
  JsonValue item = JsonValue::object();
  item.set("column", JsonValue::string(column));
  item.set("reason", JsonValue::string(reason));
  return item;
}

JsonValue min_object(JsonValue value) {
  JsonValue object = JsonValue::object();
  object.set("min", std::move(value));
  return object;
}

}  // namespace

void check_suggest_options(const SuggestOptions& options) {
  if (options.max_categories == 0) throw EngineError::invalid_contract("max_categories must be positive");
  if (!std::isfinite(options.range_tolerance) || options.range_tolerance < 0) {
    throw EngineError::invalid_contract("range_tolerance must be a finite non-negative number");
  }
}

ColumnObservation start_column_observation(const arrow::Field& field, const SuggestOptions& options,
                                           const ValueEncoder& encoder, const ResourceAccount& root,
                                           const std::optional<std::string>& temp_dir, DistinctSetup& setup) {
  ColumnObservation observation;
  if (options.infer_uniqueness) observation.exact.emplace(new_scan_distinct(encoder, root, temp_dir, setup));
  if (options.infer_categories && is_string_type(field.type.id)) observation.categories.emplace();
  observation.range_kind = number_class(field.type.id);
  switch (observation.range_kind) {
    case RangeKind::Signed:
      observation.min.signed_value = INT64_MAX;
      observation.max.signed_value = INT64_MIN;
      break;
    case RangeKind::Unsigned:
      observation.min.unsigned_value = UINT64_MAX;
      observation.max.unsigned_value = 0;
      break;
    case RangeKind::Float:
      observation.min.float_value = INFINITY;
      observation.max.float_value = -INFINITY;
      break;
    case RangeKind::None: break;
  }
  observation.last = observation.max;
  observation.is_timestamp = field.type.id == arrow::TypeId::Timestamp;
  return observation;
}

JsonValue write_suggested_contract(const std::vector<arrow::Field>& fields,
                                   std::vector<ColumnObservation> observations, uint64_t rows,
                                   const std::string& fingerprint_hex, const SuggestOptions& options) {
  // Fields come in schema order, not name order: the members are sorted once at the end.
  std::vector<JsonMember> columns;
  JsonValue review = JsonValue::array();
  std::vector<JsonMember> distinct_ratio;
  for (size_t c = 0; c < fields.size(); ++c) {
    const arrow::Field& field = fields[c];
    ColumnObservation& observation = observations[c];
    JsonValue rule = JsonValue::object();
    if (std::optional<JsonValue> type = suggested_type(field.type)) rule.set("type", std::move(*type));
    if (rows > 0 && observation.non_null_count == rows) rule.set("not_null", JsonValue::boolean(true));
    if (options.infer_required) rule.set("required", JsonValue::boolean(true));
    if (options.infer_ranges) {
      if (observation.is_timestamp) {
        review.push_back(review_item(field.name, "timestamp_range_omitted"));
      } else if (observation.range_kind != RangeKind::None) {
        if (observation.monotonic && strictly_ranged(observation)) {
          review.push_back(review_item(field.name, "monotonic_range_omitted"));
        } else {
          auto [lower, upper] = widened_bounds(observation, options.range_tolerance);
          rule.set("min", std::move(lower));
          rule.set("max", std::move(upper));
        }
      }
    }
    if (observation.categories && !observation.categories->empty()) {
      JsonValue allowed = JsonValue::array();
      for (const std::string& text : *observation.categories) allowed.push_back(JsonValue::string(text));
      rule.set("allowed", std::move(allowed));
    }
    if (observation.exact) {
      observation.counted = ScanDistinct::finish(std::move(*observation.exact));
      observation.exact.reset();
    }
    if (observation.counted) {
      if (rows > 0 && *observation.counted == rows) {
        distinct_ratio.emplace_back(field.name, min_object(JsonValue::number_text("1.0")));
      }
    }
    // A repeated field name keeps the later column's rule.
    columns.emplace_back(field.name, std::move(rule));
  }

  JsonValue dataset_rules = JsonValue::object();
  if (options.infer_row_count) dataset_rules.set("row_count", min_object(JsonValue::number(rows)));
  if (!distinct_ratio.empty()) dataset_rules.set("distinct_ratio", JsonValue::object(std::move(distinct_ratio)));

  JsonValue suggested_from = JsonValue::object();
  suggested_from.set("quorvalent_version", JsonValue::string(kEngineVersion));
  suggested_from.set("dataset_fingerprint", JsonValue::string("qv-fp-v1:" + fingerprint_hex));
  suggested_from.set("rows_observed", JsonValue::number(rows));
  suggested_from.set("uniqueness_inferred", JsonValue::boolean(options.infer_uniqueness));
  suggested_from.set("review", std::move(review));

  JsonValue document = JsonValue::object();
  document.set("version", JsonValue::string("quorvalent.contract.v2"));
  document.set("status", JsonValue::string("draft"));
  document.set("columns", JsonValue::object(std::move(columns)));
  document.set("dataset_rules", std::move(dataset_rules));
  document.set("suggested_from", std::move(suggested_from));
  return document;
}

JsonValue suggest_stream(arrow::StreamReader reader, const SuggestOptions& options) {
  check_suggest_options(options);
  const arrow::Schema& schema = *reader.schema();
  const ResourceAccount root = root_account(options.limits);
  // Declared before the observations, so that they outlive them: the directory, the sets' budget, the encoders.
  std::optional<TempDir> dir;
  std::optional<std::string> dir_path;
  if (options.infer_uniqueness) {
    dir.emplace(create_scan_temp_dir());
    dir_path = dir->path();
  }
  DistinctSetup setup(root.limits(), options.row_count_hint);
  CellScan scan(schema);
  std::vector<ColumnObservation> observations;
  observations.reserve(schema.fields.size());
  for (size_t c = 0; c < schema.fields.size(); ++c) {
    observations.push_back(start_column_observation(schema.fields[c], options, scan.encoder(c), root, dir_path,
                                                    setup));
  }

  const uint64_t rows =
      scan.walk(reader, "record batch schema changed during suggestion", [&](BatchBound& bound, uint64_t base_row) {
        for (size_t c = 0; c < observations.size(); ++c) {
          observe_batch(observations[c], scan.column(c), bound.end_for(c), base_row, options.max_categories, bound,
                        c);
        }
      });
  for (ColumnObservation& observation : observations) {
    if (!observation.exact) continue;
    observation.exact->check();
    // Counts held in sets first: they cannot fail, and their memory then serves the stores' final merges.
    if (observation.exact->in_sets()) {
      observation.counted = ScanDistinct::finish(std::move(*observation.exact));
      observation.exact.reset();
    }
  }
  const Digest32 digest = scan.finish();
  return write_suggested_contract(schema.fields, std::move(observations), rows, hex_lower(digest), options);
}

}  // namespace qv
