/*
 * Turns a compiled plan into one byte string and hashes it. DigestStream collects the bytes, the
 * hash helpers append one part of the plan each, and compiled_plan_stream fixes their order. The
 * order, width and code of each write are part of the result, so moving a call or renumbering a
 * code changes the digest of plans that are otherwise the same. The schema digest uses a separate,
 * shorter stream.
 */
#include "plan/plan_digest.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byte_order.h"
#include "encoding/schema_digest_v2.h"
#include "hash/blake3.h"

namespace qv {

namespace {

//! Appends the primitives of the digest streams to one byte string.
class DigestStream {
 public:
  // The closing NUL keeps a tag from being the start of a longer one, such as one ending in `v1`
  // and one ending in `v10`. A tag must not contain a NUL itself.
  void tag(std::string_view text) {
    out_.append(text);
    out_.push_back('\0');
  }
  void byte(uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void flag(bool value) { byte(value ? 1 : 0); }
  void u64(uint64_t value) { append_u64(out_, value); }
  // The length in front keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would
  // otherwise give the same bytes.
  void text(std::string_view value) {
    u64(value.size());
    out_.append(value);
  }
  // Works on bits, not on numeric equality, so 0.0 and -0.0 are fed differently.
  void f64(double value) { u64(std::bit_cast<uint64_t>(value)); }
  void f32(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    char bytes[4];
    std::memcpy(bytes, &bits, sizeof bytes);
    out_.append(bytes, sizeof bytes);
  }
  // The unsigned cast keeps the two's complement bits, and the low half goes first: 2^64 is fed as
  // 0 then 1, and -1 as two words of all ones.
  void i128(__int128 value) {
    const auto bits = static_cast<unsigned __int128>(value);
    u64(static_cast<uint64_t>(bits));
    u64(static_cast<uint64_t>(bits >> 64));
  }
  template <class T, class Put>
  void optional(const std::optional<T>& value, Put put) {
    // The flag tells a missing value from a present zero: a missing u64 is the byte 0 alone, a
    // present zero is the byte 1 and eight zero bytes.
    flag(value.has_value());
    if (value) put(*value);
  }
  void optional_u64(const std::optional<uint64_t>& value) { optional(value, [&](uint64_t v) { u64(v); }); }
  void optional_f64(const std::optional<double>& value) { optional(value, [&](double v) { f64(v); }); }
  // Needs no length in front because the digest has a fixed size.
  void bytes(const Digest32& digest) { out_.append(reinterpret_cast<const char*>(digest.data()), digest.size()); }

  // Returns a mutable reference so that the finished buffer can be moved out; nothing should be
  // appended after that.
  std::string& str() { return out_; }

 private:
  std::string out_;
};

template <class E>
uint8_t code(E value) {
  // The enumerator's number enters the digest, so renumbering an enumeration changes the digests
  // of plans that use it.
  return static_cast<uint8_t>(value);
}

void hash_value_kind(DigestStream& s, const ValueKind& kind) {
  // The tags 13 to 22 are written out and so do not depend on the enumeration's numbering. A kind
  // without a case falls to the default and feeds its raw code, which must not equal one of these
  // tags.
  switch (kind.code) {
    case ValueKindCode::Decimal128:
      s.byte(13);
      s.byte(kind.precision);
      // A negative scale wraps into the byte: -2 is fed as 254.
      s.byte(static_cast<uint8_t>(kind.scale));
      return;
    case ValueKindCode::Timestamp:
      s.byte(14);
      s.text(time_unit_name(kind.unit));
      return;
    case ValueKindCode::Utf8: s.byte(15); return;
    case ValueKindCode::LargeUtf8: s.byte(16); return;
    case ValueKindCode::Utf8View: s.byte(21); return;
    case ValueKindCode::Binary: s.byte(17); return;
    case ValueKindCode::LargeBinary: s.byte(18); return;
    case ValueKindCode::BinaryView: s.byte(22); return;
    case ValueKindCode::Nested: s.byte(19); return;
    case ValueKindCode::NullOnly: s.byte(20); return;
    default: s.byte(code(kind.code)); return;  // Boolean .. Date64: the kind code itself
  }
}

void hash_bound(DigestStream& s, const std::optional<CompiledBound>& bound) {
  s.flag(bound.has_value());
  if (!bound) return;
  // The alternative's index goes first, because a signed 5 and an unsigned 5 have the same eight
  // bytes. Reordering the variant's alternatives would change digests.
  s.byte(static_cast<uint8_t>(bound->value.index()));
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          s.u64(static_cast<uint64_t>(value));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          s.u64(value);
        } else if constexpr (std::is_same_v<T, float>) {
          s.f32(value);
        } else if constexpr (std::is_same_v<T, double>) {
          s.f64(value);
        } else if constexpr (std::is_same_v<T, DecimalBound>) {
          // The scale is needed beside the integer: 150 alone could be 1.50 or 15.0.
          s.byte(static_cast<uint8_t>(value.scale));
          s.i128(value.value);
        } else {
          // The remaining alternative holds ticks and a unit. The unit is fed too, since one tick
          // is a different time in seconds than in milliseconds.
          s.u64(static_cast<uint64_t>(value.ticks));
          s.text(time_unit_name(value.unit));
        }
      },
      bound->value);
}

void hash_operand(DigestStream& s, const CompiledOperand& operand) {
  if (const auto* column = std::get_if<ColumnOperand>(&operand.value)) {
    // Byte 0 opens a column operand and byte 1 a literal, so the two forms cannot be mistaken for
    // each other.
    s.byte(0);
    s.u64(column->index);
    s.text(column->field->name);
    hash_value_kind(s, column->kind);
    return;
  }
  const CompiledLiteral& literal = std::get<CompiledLiteral>(operand.value);
  s.byte(1);
  s.byte(static_cast<uint8_t>(literal.value.index()));
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          s.flag(value);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          s.u64(static_cast<uint64_t>(value));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          s.u64(value);
        } else if constexpr (std::is_same_v<T, double>) {
          s.f64(value);
        } else {
          s.text(value);
        }
      },
      literal.value);
}

void hash_compare(DigestStream& s, const CompiledCompare& compare) {
  // Operands are fed as stored, with no reordering: a compare held as a < b and one held as b > a
  // give different bytes.
  hash_operand(s, compare.left);
  s.byte(code(compare.op));
  s.byte(code(compare.nulls));
  hash_operand(s, compare.right);
}

void hash_count_range(DigestStream& s, const std::optional<uint64_t>& exact, const std::optional<uint64_t>& min,
                      const std::optional<uint64_t>& max) {
  // Follows how the range is held, not which counts it accepts: exact 5 gives 1, 5, 0, 0, while
  // min 5 with max 5 gives 0, 1, 5, 1, 5.
  s.optional_u64(exact);
  s.optional_u64(min);
  s.optional_u64(max);
}

std::vector<std::string_view> sorted_allowlist(const Allowlist& allowed) {
  // Sorting frees the digest from the container's iteration order. The views point into the
  // allowlist, which must outlive them.
  std::vector<std::string_view> members(allowed.begin(), allowed.end());
  std::sort(members.begin(), members.end());  // char_traits<char> compares bytes as unsigned
  return members;
}

void hash_column_kernel(DigestStream& s, const ColumnKernel& kernel) {
  // The column's position and name are not fed here; both callers write them just before this
  // call.
  s.flag(kernel.required);
  s.flag(kernel.not_null);
  s.flag(kernel.unique);
  s.flag(kernel.nan_checked);
  s.flag(kernel.nan_allowed);
  hash_bound(s, kernel.min);
  hash_bound(s, kernel.max);
  s.flag(kernel.pattern.has_value());
  if (kernel.pattern) s.text(kernel.pattern->source);
  // No allowlist and an empty one stay distinct: the first is the flag 0, the second the flag 1
  // and a count of 0.
  s.flag(kernel.allowed != nullptr);
  if (kernel.allowed) {
    const std::vector<std::string_view> members = sorted_allowlist(*kernel.allowed);
    s.u64(members.size());
    for (std::string_view member : members) s.text(member);
  }
  // Without length limits nothing is fed, so such a kernel hashes exactly as a version 1 kernel.
  if (kernel.min_length || kernel.max_length) {
    s.tag("quorvalent:compiled-plan:length:v1");
    // Both limits are fed once either is set: a minimum of 3 alone gives 1, 3, 0, a maximum of 3
    // alone gives 0, 1, 3.
    s.optional_u64(kernel.min_length);
    s.optional_u64(kernel.max_length);
  }
}

void hash_indices(DigestStream& s, const std::vector<size_t>& indices) {
  s.u64(indices.size());
  for (size_t index : indices) s.u64(index);
}

//! A list fed only when non-empty: its tag, its count, its entries.
template <class T, class Put>
void tagged_list(DigestStream& s, std::string_view tag, const std::vector<T>& list, Put put) {
  // A skipped list leaves no bytes, so the tag is what names the list that follows. A rule kind
  // added this way leaves the digests of plans without it unchanged.
  if (list.empty()) return;
  s.tag(tag);
  s.u64(list.size());
  for (const T& entry : list) put(entry);
}

//! The head shared by the single-column rules: name, index, column, kind.
template <class Rule>
void hash_rule_column(DigestStream& s, const Rule& rule) {
  s.text(rule.name);
  s.u64(rule.index);
  s.text(rule.column);
  hash_value_kind(s, rule.kind);
}

void hash_ratio_rule(DigestStream& s, const NullRatioRule& rule) {
  s.u64(rule.index);
  s.text(rule.column);
  s.optional_f64(rule.min);
  s.optional_f64(rule.max);
  hash_value_kind(s, rule.kind);
}

void hash_dataset_rules(DigestStream& s, const CompiledPlan& plan) {
  // The first four lists carry no tag, so their counts are written even when zero and their place
  // in the stream identifies them. This also separates null_ratio from distinct_ratio, whose
  // entries have the same layout.
  s.u64(plan.null_ratio.size());
  for (const NullRatioRule& rule : plan.null_ratio) hash_ratio_rule(s, rule);
  s.u64(plan.distinct_count.size());
  for (const DistinctCountRule& rule : plan.distinct_count) {
    s.u64(rule.index);
    s.text(rule.column);
    hash_count_range(s, rule.exact, rule.min, rule.max);
    hash_value_kind(s, rule.kind);
  }
  s.u64(plan.distinct_ratio.size());
  for (const DistinctRatioRule& rule : plan.distinct_ratio) hash_ratio_rule(s, rule);
  s.u64(plan.composite_unique.size());
  for (const CompositeUniqueRule& rule : plan.composite_unique) {
    s.text(rule.name);
    hash_indices(s, rule.indices);
    s.byte(code(rule.nulls));
  }

  tagged_list(s, "quorvalent:compiled-plan:references:v1", plan.references, [&](const ReferenceRule& rule) {
    s.text(rule.name);
    s.text(rule.reference);
    s.u64(rule.indices.size());
    // One counter indexes both vectors, so key_fields must be as long as indices, as
    // compile_reference_rule builds them.
    for (size_t key_idx = 0; key_idx < rule.indices.size(); ++key_idx) {
      s.u64(rule.indices[key_idx]);
      s.text(rule.key_fields[key_idx]->name);
      hash_value_kind(s, value_kind_of(rule.key_fields[key_idx]->type));
    }
    for (const std::string& column : rule.reference_columns) s.text(column);
    s.byte(code(rule.nulls));
  });
  tagged_list(s, "quorvalent:compiled-plan:monotonicity:v1", plan.monotonicity, [&](const MonotonicityRule& rule) {
    hash_rule_column(s, rule);
    s.byte(code(rule.direction));
    s.byte(code(rule.nulls));
  });
  // The unit label serves messages and is left out of the stream.
  tagged_list(s, "quorvalent:compiled-plan:gap-detection:v1", plan.gap_detection, [&](const GapDetectionRule& rule) {
    hash_rule_column(s, rule);
    s.f64(rule.expected_step);
    s.f64(rule.tolerance);
    s.u64(rule.max_gaps);
    s.byte(code(rule.nulls));
  });
  tagged_list(s, "quorvalent:compiled-plan:mutually-exclusive:v1", plan.mutually_exclusive,
              [&](const MutuallyExclusiveRule& rule) {
                s.text(rule.name);
                hash_indices(s, rule.indices);
                s.byte(code(rule.mode));
              });
  tagged_list(s, "quorvalent:compiled-plan:sum:v1", plan.sum, [&](const SumRule& rule) {
    hash_rule_column(s, rule);
    // Tells integer bounds from float ones even when both limits are missing: 0, 0, 0 against 1,
    // 0, 0.
    s.byte(static_cast<uint8_t>(rule.bounds.value.index()));
    if (const auto* integer = std::get_if<IntegerTotalBounds>(&rule.bounds.value)) {
      s.optional(integer->min, [&](__int128 v) { s.i128(v); });
      s.optional(integer->max, [&](__int128 v) { s.i128(v); });
    } else {
      const auto& floating = std::get<FloatTotalBounds>(rule.bounds.value);
      s.optional_f64(floating.min);
      s.optional_f64(floating.max);
    }
  });
  tagged_list(s, "quorvalent:compiled-plan:statistic:v1", plan.statistic, [&](const StatisticRule& rule) {
    hash_rule_column(s, rule);
    // Mean and standard deviation rules share this list, and this byte is what separates them.
    s.byte(code(rule.statistic));
    s.optional_f64(rule.min);
    s.optional_f64(rule.max);
  });
  tagged_list(s, "quorvalent:compiled-plan:conditional-unique:v1", plan.conditional_unique,
              [&](const ConditionalUniqueRule& rule) {
                s.text(rule.name);
                hash_indices(s, rule.indices);
                s.byte(code(rule.nulls));
                hash_compare(s, rule.when);
              });
  tagged_list(s, "quorvalent:compiled-plan:row-count-delta:v1", plan.row_count_delta,
              [&](const RowCountDeltaRule& rule) {
                s.text(rule.name);
                s.text(rule.against_reference);
                s.optional_f64(rule.min_ratio);
                s.optional_f64(rule.max_ratio);
              });
  tagged_list(s, "quorvalent:compiled-plan:balance-equal:v1", plan.balance_equal, [&](const BalanceEqualRule& rule) {
    // The sides are fed in stored order, so swapping left and right changes the digest. The column
    // names are not fed.
    s.text(rule.name);
    s.u64(rule.left_index);
    s.u64(rule.right_index);
    hash_value_kind(s, rule.left_kind);
    hash_value_kind(s, rule.right_kind);
    s.f64(rule.tolerance);
  });
  tagged_list(s, "quorvalent:compiled-plan:dominant-value:v1", plan.max_dominant_value_ratio,
              [&](const DominantValueRule& rule) {
                // Written out field by field because this rule has no kind, which hash_rule_column
                // needs.
                s.text(rule.name);
                s.u64(rule.index);
                s.text(rule.column);
                s.f64(rule.max);
              });
}

}  // namespace

std::string compiled_plan_stream(const CompiledPlan& plan) {
  DigestStream s;
  // The tag keeps a version 2 plan without any rules apart from a version 1 plan with the same
  // kernels.
  s.tag(plan.is_v2 ? "quorvalent:compiled-plan:v2" : "quorvalent:compiled-plan:v1");
  s.bytes(schema_digest_v2(*plan.schema));
  s.u64(plan.max_findings);
  for (const ColumnKernel& kernel : plan.column_kernels) {
    s.u64(kernel.index);
    s.text(kernel.field->name);
    hash_value_kind(s, kernel.kind);
    hash_column_kernel(s, kernel);
  }
  // A version 1 stream ends after the kernels, so rules held by such a plan would not affect its
  // digest. The move takes the buffer; returning the reference plainly would copy it.
  if (!plan.is_v2) return std::move(s.str());

  s.u64(plan.row_rules.size());
  for (const CompiledRowRule& rule : plan.row_rules) {
    s.text(rule.name);
    if (const auto* relational = std::get_if<RelationalRowRule>(&rule.body)) {
      // Byte 0 marks a relational rule and byte 1 a conditional one, ahead of bodies that both
      // begin with a compare.
      s.byte(0);
      hash_compare(s, relational->compare);
    } else {
      const auto& conditional = std::get<ConditionalRowRule>(rule.body);
      s.byte(1);
      hash_compare(s, conditional.when);
      s.u64(conditional.index);
      s.text(conditional.field->name);
      hash_column_kernel(s, conditional.assertion);
    }
  }
  // A missing row count is the single byte 0, while one with no limits set is 1, 0, 0, 0.
  s.flag(plan.row_count.has_value());
  if (plan.row_count) hash_count_range(s, plan.row_count->exact, plan.row_count->min, plan.row_count->max);
  hash_dataset_rules(s, plan);
  return std::move(s.str());
}

std::string digest_compiled_plan(const CompiledPlan& plan) {
  // The visible prefix and the stream's opening tag both follow is_v2 and must change together.
  return (plan.is_v2 ? "qv-plan-v2:" : "qv-plan-v1:") + hex_lower(blake3_digest(compiled_plan_stream(plan)));
}

std::string digest_schema(const CompiledPlan& plan) {
  // Takes nothing but the schema from the plan, so plans over the same schema share this digest
  // whatever their rules.
  DigestStream s;
  s.tag("quorvalent:schema:v1");
  s.bytes(schema_digest_v2(*plan.schema));
  return "qv-schema-v1:" + hex_lower(blake3_digest(s.str()));
}

}  // namespace qv
