/*
 * Turns a parsed version 2 document into a typed contract by checking the raw JSON first and the
 * typed result last. The raw checks exist for their messages: they know the path of a fault, which
 * the typed reader's error does not carry. They also establish the object shapes that later steps
 * rely on without testing again. Rules that span several fields, such as unique names or paired
 * key lists, wait until the typed contract exists. Each step reports by throwing, so a normal
 * return means that it passed.
 */
#include "contract/contract_v2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>

#include "contract/contract_errors.h"
#include "contract/typed_reader.h"
#include "text/debug_quote.h"

namespace qv {
namespace {

// reject_unknown_fields_v2 scans these lists from front to back, so their order does not affect
// the result.
constexpr std::array<std::string_view, 7> kDocumentMembers{"columns", "dataset_rules", "max_findings", "row_rules",
                                                           "status",  "suggested_from", "version"};
// Holds the same eleven names as the fields of RuleAstV2. A new column rule needs an entry here as
// well, or the pre-check refuses it before the typed read sees it.
constexpr std::array<std::string_view, 11> kColumnMembers{"allowed",    "max",     "max_length", "min",
                                                          "min_length", "nan",     "not_null",   "pattern",
                                                          "required",   "type",    "unique"};
constexpr std::array<std::string_view, 4> kRowRuleMembers{"assert", "compare", "name", "when"};
constexpr std::array<std::string_view, 4> kCompareMembers{"left", "nulls", "op", "right"};
constexpr std::array<std::string_view, 7> kAssertMembers{"allowed", "column", "max", "min", "nan", "not_null",
                                                         "pattern"};

std::string member_path(std::string_view path, std::string_view name) {
  std::string out(path);
  out.push_back('.');
  out.append(name);
  return out;
}

std::string index_path(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

EngineError not_an_object(std::string path) { return contract_json_error("Expected a JSON object", std::move(path)); }

// An object member that must itself be an object with declared members only.
void check_object(const JsonValue& value, std::span<const std::string_view> allowed, const std::string& path) {
  if (!value.is_object()) throw not_an_object(path);
  reject_unknown_fields_v2(value.as_object(), allowed, path);
}

// Only columns and row_rules are walked in depth; the contents of suggested_from and dataset_rules
// are left to their readers in read_typed. An absent member passes, since the typed read decides
// what is required.
void check_structure(const JsonValue& document) {
  if (!document.is_object()) throw not_an_object("$");
  reject_unknown_fields_v2(document.as_object(), kDocumentMembers, "$");
  if (const JsonValue* columns = document.find("columns")) {
    if (!columns->is_object()) throw not_an_object("$.columns");
    for (const auto& [name, rule] : columns->as_object()) check_object(rule, kColumnMembers, member_path("$.columns", name));
  }
  if (const JsonValue* row_rules = document.find("row_rules")) {
    if (!row_rules->is_array()) throw contract_json_error("row_rules must be an array", "$.row_rules");
    const auto& rules = row_rules->as_array();
    for (size_t i = 0; i < rules.size(); ++i) {
      std::string path = index_path("$.row_rules", i);
      check_object(rules[i], kRowRuleMembers, path);
      // Both are comparisons with the same members, so one list serves them. Calling find is valid
      // because check_object has just established that rules[i] is an object.
      for (std::string_view name : {"compare", "when"}) {
        if (const JsonValue* compare = rules[i].find(name)) check_object(*compare, kCompareMembers, member_path(path, name));
      }
      if (const JsonValue* assertion = find_assert_member(rules[i])) {
        check_object(*assertion, kAssertMembers, member_path(path, "assert"));
      }
    }
  }
}

// The texts start with a space because they follow the full stop that ends the explanation; an
// empty result leaves the message ending at that stop. Names are compared exactly, so `String`
// gets no hint.
std::string_view type_hint(const JsonValue& type) {
  if (!type.is_string()) return "";
  const std::string_view text = type.as_string();
  if (text == "string") return " Use `utf8` for Arrow strings.";
  if (text == "integer") return " Choose the Arrow width explicitly, for example `int64`.";
  if (text == "timestamp") return " Use an object with name, unit and optional timezone.";
  if (text == "decimal128") return " Use an object with name, precision and scale.";
  return "";
}

// The message of the reader that explains why a declared type was refused.
std::string explain_type(const JsonValue& type) {
  try {
    // The JSON shape selects the reader: a string can only be meant as a primitive type, and
    // anything else is explained as a parameterized one. The value read is dropped, as only the
    // error message matters.
    if (type.is_string()) {
      (void)read_primitive_type_ast(type);
    } else {
      (void)read_parameterized_type_ast(type);
    }
  } catch (const ReaderError& error) {
    return error.message();
  }
  // The explaining readers refuse everything read_type_ast refuses; keep its own message should they not.
  return untagged_message("TypeAst");
}

// Must run after check_structure, which guarantees that columns and each rule are objects;
// as_object and find are used here without a test. It must also precede read_typed, which would
// otherwise report a bad type without naming the column.
void check_declared_types(const JsonValue& document) {
  const JsonValue* columns = document.find("columns");
  if (columns == nullptr) return;
  for (const auto& [name, rule] : columns->as_object()) {
    const JsonValue* type = rule.find("type");
    if (type == nullptr || type->is_null()) continue;
    try {
      (void)read_type_ast(*type);
      // A type that reads moves on to the next column; a refused one drops through the empty
      // handler to the throw below.
      continue;
    } catch (const ReaderError&) {
    }
    // One quoted form of the name serves both the message and the path.
    std::string quoted = debug_quoted(name);
    throw EngineError::contract(ErrorCode::ContractInvalidType,
                                "Column " + quoted + ", field `type`: " + explain_type(*type) + "." +
                                    std::string(type_hint(*type)),
                                "$.columns[" + quoted + "].type");
  }
}

ContractAstV2 read_typed(const JsonValue& document) {
  using R = ContractAstV2;
  // The table is built once, on the first call, and is read-only afterwards, so concurrent calls
  // can share it.
  static const RecordReader<R> reader(
      "ContractAstV2",
      {
          member("version", Presence::Required, &R::version, read_enum<ContractVersion>),
          member("status", Presence::Defaulted, &R::status, read_enum<ContractStatus>),
          member("suggested_from", Presence::Optional, &R::suggested_from, read_suggested_from),
          member("columns", Presence::Defaulted, &R::columns, read_column_rules_v2),
          member("row_rules", Presence::Defaulted, &R::row_rules, read_row_rules),
          member("dataset_rules", Presence::Defaulted, &R::dataset_rules, read_dataset_rules),
          member("max_findings", Presence::Defaulted, &R::max_findings, read_u64),
      });
  try {
    return reader.read(document);
  } catch (const ReaderError& error) {
    throw EngineError::contract(ErrorCode::ContractInvalidJson, "Invalid V2 contract value: " + error.message());
  }
}

bool has_repeat(const std::vector<std::string>& names) {
  // The views point into `names`, which outlives this set, so no string is copied.
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) return true;
  }
  return false;
}

// Rule names of one kind form their own name space: each must be non-empty and new.
void check_rule_name(std::string_view kind, const std::string& name, std::set<std::string_view>& seen,
                     const std::string& path) {
  // An empty name is refused before the insert. For the names a, b, a the third insert fails, so
  // the error points at the later rule, at index 2.
  if (name.empty() || !seen.insert(name).second) {
    throw EngineError::contract(ErrorCode::ContractDuplicateRule,
                                std::string(kind) + " rule name `" + name + "` is empty or duplicated",
                                member_path(path, "name"));
  }
}

void check_row_rules(const std::vector<RowRuleAst>& rules) {
  // Holds views into the rule names, so `rules` must stay unchanged while the loop runs.
  std::set<std::string_view> names;
  for (size_t i = 0; i < rules.size(); ++i) {
    const RowRuleAst& rule = rules[i];
    std::string path = index_path("$.row_rules", i);
    check_rule_name("Row", rule.name, names, path);
    bool conditional = rule.when.has_value() && rule.assertion.has_value();
    // Without compare, both when and assert are required, so a rule with when alone is refused.
    // With compare, a rule that also carries that full pair is refused.
    if (rule.compare.has_value() ? conditional : !conditional) {
      throw contract_json_error("A row rule must contain either compare or both when and assert", path);
    }
  }
}

void check_references(const std::vector<ReferenceAst>& rules) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < rules.size(); ++i) {
    const ReferenceAst& rule = rules[i];
    std::string path = index_path("$.dataset_rules.references", i);
    check_rule_name("Reference", rule.name, names, path);
    if (rule.reference.empty()) {
      throw contract_json_error("A reference rule must name the reference dataset it binds to",
                                member_path(path, "reference"));
    }
    // Tested before the lengths are compared, so two empty lists are reported as a missing key and
    // not accepted as equal. Once the lengths match, reference_columns is known to be non-empty
    // too.
    if (rule.columns.empty()) {
      throw contract_json_error("A reference rule requires at least one local key column", member_path(path, "columns"));
    }
    if (rule.columns.size() != rule.reference_columns.size()) {
      throw contract_json_error("A reference rule pairs key columns by position, so both sides need equal lengths",
                                member_path(path, "reference_columns"));
    }
    // Each side is checked by itself: columns [a, b] with reference_columns [x, x] passes here and
    // fails at the next test.
    if (has_repeat(rule.columns)) {
      throw contract_json_error("A reference key repeats a local column", member_path(path, "columns"));
    }
    if (has_repeat(rule.reference_columns)) {
      throw contract_json_error("A reference key repeats a reference column", member_path(path, "reference_columns"));
    }
  }
}

void check_cross_fields(const ContractAstV2& contract) {
  // The enum reader accepts both version tags, so a version 1 document passed straight to
  // read_contract_v2 gets through the typed read and is stopped here.
  if (contract.version != ContractVersion::V2) {
    throw contract_json_error("V2 contract has an incompatible version", "$.version");
  }
  check_row_rules(contract.row_rules);
  const DatasetRulesAst& rules = contract.dataset_rules;
  for (const auto& [column, range] : rules.null_ratio) check_ratio_range(range, member_path("$.dataset_rules.null_ratio", column));
  for (const auto& [column, range] : rules.distinct_ratio) {
    check_ratio_range(range, member_path("$.dataset_rules.distinct_ratio", column));
  }
  for (size_t i = 0; i < rules.composite_unique.size(); ++i) {
    // Counts the names only: ["a"] at index 0 fails at
    // $.dataset_rules.composite_unique[0].columns.
    if (rules.composite_unique[i].columns.size() < 2) {
      throw contract_json_error("Composite uniqueness requires at least two columns",
                                member_path(index_path("$.dataset_rules.composite_unique", i), "columns"));
    }
  }
  check_references(rules.references);
}

}  // namespace

void reject_unknown_fields_v2(const JsonValue::Object& object, std::span<const std::string_view> allowed,
                              std::string_view path) {
  for (const auto& [name, value] : object) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw EngineError::contract(ErrorCode::ContractUnknownField, "Unknown contract field `" + std::string(name) + "`",
                                  member_path(path, name));
    }
  }
}

void check_ratio_range(const RatioRangeAst& range, std::string_view path) {
  // NaN and the infinities fail isfinite; 0 and 1 themselves are valid.
  auto valid = [](double bound) { return std::isfinite(bound) && bound >= 0 && bound <= 1; };
  const char* kBounds = "Ratio bounds must be finite values between zero and one";
  if (range.min && !valid(*range.min)) {
    throw EngineError::contract(ErrorCode::ContractInvalidRatio, kBounds, member_path(path, "min"));
  }
  if (range.max && !valid(*range.max)) {
    throw EngineError::contract(ErrorCode::ContractInvalidRatio, kBounds, member_path(path, "max"));
  }
  // Both bounds are known to be finite by now, so the comparison is meaningful. Equal bounds pass;
  // min 0.9 with max 0.1 fails, and the path names the range because neither bound alone is at
  // fault.
  if (range.min && range.max && *range.min > *range.max) {
    throw EngineError::contract(ErrorCode::ContractInvalidRatio, "Ratio minimum exceeds maximum", std::string(path));
  }
}

const JsonValue* find_assert_member(const JsonValue& object) {
  return object.is_object() ? object.find("assert") : nullptr;
}

// The order matters: the type check depends on shapes proved by the structure check, and the
// cross-field checks need the typed contract.
ContractAstV2 read_contract_v2(const JsonValue& document) {
  check_structure(document);
  check_declared_types(document);
  ContractAstV2 contract = read_typed(document);
  check_cross_fields(contract);
  return contract;
}

}  // namespace qv
