// Reference rules: the scan of bound datasets, per-batch key collection and the merge of the two key walks,
// checked against std::set arithmetic over the key tuples; every error text; no temporary file left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoding/fingerprint_stream.h"
#include "execution/bound_streams.h"
#include "execution/reference_scan.h"
#include "execution/reference_states.h"
#include "execution/row_count_delta.h"

namespace qv {
namespace {

using test::BatchCells;
using test::Cells;
using test::ColumnSpec;

// Every test runs with $TMPDIR pointing at a fresh directory, so that what the engine leaves there shows.
class References : public ::testing::Test {
 protected:
  // A failed ASSERT in here ends SetUp early and gtest then skips the test body, so no test runs
  // with $TMPDIR still pointing at the machine's shared directory.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a string literal.
    char pattern[] = "/tmp/qv-reftest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("TMPDIR");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Puts the environment back before deleting the directory, so $TMPDIR does not name a deleted
  // path. A variable that was unset before the test is unset again rather than left as an empty
  // string.
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Recursive removal also clears whatever a failing test left behind, which a plain remove
    // would refuse to do on a non-empty directory.
    std::filesystem::remove_all(dir_);
  }
  // Tests call this last, once the engine objects of their runs are gone. A single leftover entry
  // of any kind, even an empty subdirectory, makes it false.
  bool temp_dir_empty() const { return std::filesystem::is_empty(dir_); }

  std::string dir_;
  // Holds no value when $TMPDIR was unset at SetUp, which is different from having been set to an
  // empty string.
  std::optional<std::string> old_tmpdir_;
};

// The checked side of a run. The schema is kept beside the reader because rules are built from it
// before the first batch is pulled.
struct Checked {
  arrow::StreamReader reader;
  std::shared_ptr<const arrow::Schema> schema;
};

Checked checked_stream(const std::vector<ColumnSpec>& columns, const std::vector<BatchCells>& batches) {
  arrow::StreamReader reader = test::owned_stream(test::cells_stream(columns, batches));
  // The schema is taken before the reader is moved. Braced initializers run left to right, so
  // calling schema() inside the return list would ask a reader that had already been moved from.
  std::shared_ptr<const arrow::Schema> schema = reader.schema();
  return {std::move(reader), std::move(schema)};
}

// Builds a rule as if it had been resolved against the checked schema. Entry i of `indices` (a
// local column) pairs with entry i of `reference_columns`, so both lists need the same length, and
// an index outside the schema is out of bounds here.
ReferenceRule rule_of(const arrow::Schema& schema, std::string name, std::string reference,
                      std::vector<size_t> indices, std::vector<std::string> reference_columns,
                      RuleNulls nulls = RuleNulls::Skip) {
  ReferenceRule rule;
  rule.name = std::move(name);
  rule.reference = std::move(reference);
  // Reads `indices` before the next line moves it into the rule; swapping the two would leave
  // key_fields empty.
  for (size_t index : indices) rule.key_fields.push_back(std::make_shared<const arrow::Field>(schema.fields[index]));
  rule.indices = std::move(indices);
  rule.reference_columns = std::move(reference_columns);
  rule.nulls = nulls;
  return rule;
}

// Roomy defaults: 64 MiB of memory and 256 MiB of temporary space. Tests that want spilling or a
// small sample lower single values afterwards.
ResourceLimits limits_of(uint64_t samples = 100) {
  ResourceLimits limits;
  limits.max_memory_bytes = 1 << 26;
  limits.max_temp_bytes = 1 << 28;
  limits.max_output_records = 1000;
  limits.max_samples = samples;
  return limits;
}

struct Outcome {
  ReferenceOutcome references;
  FindingsSummary findings;
};

// The reference phases of a run, in their order, over `checked`.
Outcome run_references(const std::vector<ReferenceRule>& rules, Checked& checked, BoundDatasets& bound,
                       const ResourceLimits& limits = limits_of(), std::optional<uint64_t> hint = std::nullopt,
                       const CancelFlag& cancel = CancelFlag()) {
  // The scan, the key stores and the findings sink all draw on this one account, so they share its
  // limits.
  const ResourceAccount account = root_account(limits);
  FindingsSink sink = new_findings_sink(account, limits.max_samples, 0);
  // The reference datasets are scanned before the first checked batch is read, so binding and type
  // errors surface while the checked stream is still untouched.
  std::vector<BoundReference> scanned = scan_reference_datasets(
      rules, bound, *checked.schema, account, limits.max_memory_bytes, limits.max_temp_bytes, cancel);
  ReferenceStates states = build_reference_states(std::move(scanned), account, limits.max_memory_bytes,
                                                  limits.max_temp_bytes, hint, cancel);
  // Row number of the current batch's first row within the whole checked stream. It is advanced
  // after the keys are collected: with two batches of four rows, the second is collected at offset
  // 4 and its third row is reported as row 6.
  uint64_t offset = 0;
  while (std::optional<arrow::RecordBatch> batch = checked.reader.next()) {
    collect_reference_keys(states, *batch, offset, sink);
    offset += static_cast<uint64_t>(batch->num_rows());
  }
  Outcome outcome;
  // The states are consumed here, so no keys can be collected afterwards. The sink must still be
  // intact at this point, because absent keys are reported into it; it is closed on the next line.
  outcome.references = evaluate_references(std::move(states), sink.cap(), sink);
  outcome.findings = finish_findings(std::move(sink));
  return outcome;
}

// Runs `body` and hands back the EngineError it throws, so that a test can check code, text and
// path together. Exceptions of other types pass through.
EngineError error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const EngineError& e) {
    return e;
  }
  // A non-fatal failure is recorded and a placeholder error returned, since ASSERT macros cannot
  // be used in a function with a return value. Even a test that expects Cancelled still fails
  // through this record.
  ADD_FAILURE() << "no error";
  return EngineError::cancelled();
}

// n rows of key i * step (mod modulus), split into batches of `batch_rows`.
std::vector<BatchCells> key_batches(int64_t n, int64_t step, int64_t modulus, int64_t batch_rows) {
  std::vector<BatchCells> batches;
  // The last batch may be shorter: 40,000 rows in batches of 7,000 give five full batches and one
  // of 5,000. With n = 0 the result has no batches at all.
  for (int64_t start = 0; start < n; start += batch_rows) {
    Cells cells;
    // Keys wrap at the modulus, so they are not sorted: with step 3 and modulus 90001, row 30000
    // holds 90000 and row 30001 holds 90003 mod 90001 = 2.
    for (int64_t i = start; i < std::min(n, start + batch_rows); ++i) cells.push_back((i * step) % modulus);
    batches.push_back({cells});
  }
  return batches;
}

TEST_F(References, SpillingSidesAgainstSetArithmeticAndOneSharedRead) {
  // Under 256 KiB of memory, 40,000 reference rows and the checked keys of both rules spill.
  const std::vector<BatchCells> ref_batches = key_batches(40000, 3, 90001, 7000);
  const std::vector<BatchCells> checked_batches = key_batches(30000, 7, 100003, 4096);
  // The expected numbers come from plain sets over the same cells, independent of the engine's
  // spilled and merged stores.
  std::set<int64_t> ref_keys, checked_keys;
  for (const auto& b : ref_batches)
    for (const auto& c : b[0]) ref_keys.insert(*c);
  std::map<int64_t, uint64_t> first_row;
  uint64_t row = 0;
  for (const auto& b : checked_batches)
    for (const auto& c : b[0]) {
      checked_keys.insert(*c);
      // emplace leaves an existing entry alone, so a repeated key keeps its first row, while row++
      // is evaluated for the argument either way and therefore counts duplicates too.
      first_row.emplace(*c, row++);
    }
  // Missing keys come out in the order of their key bytes, whose values are little-endian.
  auto key_bytes = [](int64_t v) {
    std::string out(8, '\0');
    // The lowest byte goes first, so byte order differs from numeric order: 256 is 00 01 00... and
    // sorts before 1, which is 01 00 00....
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
    return out;
  };
  // std::string compares its characters as unsigned bytes, so iterating this map yields the absent
  // keys in the order the engine is expected to report them.
  std::map<std::string, uint64_t> missing_by_bytes;
  for (int64_t k : checked_keys)
    if (!ref_keys.contains(k)) missing_by_bytes.emplace(key_bytes(k), first_row[k]);
  const uint64_t missing = missing_by_bytes.size();
  std::vector<uint64_t> missing_rows;
  for (const auto& [bytes, first] : missing_by_bytes) missing_rows.push_back(first);
  // Guards the sample check below, which reads ten entries of missing_rows and needs one rule
  // alone to overfill a sample of ten.
  ASSERT_GT(missing, 100u);

  Checked checked = checked_stream({{"id"}}, checked_batches);
  BoundDatasets bound;
  bound.emplace("dim", test::owned_stream(test::cells_stream({{"key"}}, ref_batches)));
  // The counter is global and shared by the test streams, so it is zeroed just before the run and
  // read before the fingerprint below pulls another stream.
  test::g_get_next_calls = 0;
  const std::vector<ReferenceRule> rules = {rule_of(*checked.schema, "fk1", "dim", {0}, {"key"}),
                                            rule_of(*checked.schema, "fk2", "dim", {0}, {"key"})};
  ResourceLimits limits = limits_of(10);
  limits.max_memory_bytes = 1 << 18;
  // The hint of 1000 is far below the 30,000 checked rows; the counts must come out exact all the
  // same.
  Outcome out = run_references(rules, checked, bound, limits, 1000);
  // Six reference batches and eight checked ones, plus one end-of-stream call for each of the two
  // streams, make 16. A second scan of `dim` for the second rule would add seven.
  EXPECT_EQ(test::g_get_next_calls, static_cast<int>(ref_batches.size() + checked_batches.size() + 2));

  // A stream can be consumed once, so the expected fingerprint is computed over a newly built
  // stream with the same batches.
  const std::string fingerprint =
      format_fingerprint(fingerprint_stream(test::owned_stream(test::cells_stream({{"key"}}, ref_batches)),
                                            FingerprintVersion::V2));
  ASSERT_EQ(out.references.results.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const ReferenceResult& r = out.references.results[k];
    EXPECT_EQ(r.name, k == 0 ? "fk1" : "fk2");
    EXPECT_EQ(r.reference, "dim");
    EXPECT_EQ(r.reference_fingerprint, fingerprint);
    EXPECT_EQ(r.reference_rows, 40000u);
    EXPECT_EQ(r.reference_distinct_keys, ref_keys.size());
    EXPECT_EQ(r.checked_distinct_keys, checked_keys.size());
    EXPECT_EQ(r.missing_distinct_keys, missing);
  }
  EXPECT_GT(out.references.exact_runs, 2u);  // both checked stores spilled
  EXPECT_GT(out.references.spill_bytes, 0u);
  // Each rule samples its first missing keys in key order; the sink keeps the first ten overall.
  EXPECT_EQ(out.findings.violation_count, 2 * missing);
  ASSERT_EQ(out.findings.findings.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const Finding& f = out.findings.findings[i];
    EXPECT_EQ(f.rule, "references");
    EXPECT_EQ(f.column, "id");
    // The finding points at the first row that holds the absent key, not at a later repeat.
    EXPECT_EQ(f.row, missing_rows[i]);
    EXPECT_EQ(f.message, "Reference rule `fk1` found a key absent from `dim`");
  }
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(References, NullKeysEmptySidesAndTheSampleCap) {
  // Two-column keys; the reference side's null key parts are never keys.
  const BatchCells ref = {{1, 2, 3, std::nullopt}, {10, 20, std::nullopt, 40}};
  const std::vector<BatchCells> checked_batches = {
      {{1, 5, std::nullopt, 5}, {10, 50, 10, 50}},       // rows 0-3: (5, 50) missing twice, first at row 1
      {{9, 1, 3, 4}, {std::nullopt, 10, 30, 40}},        // rows 4-7: (3, 30) and (4, 40) missing
  };
  struct Case {
    RuleNulls nulls;
    uint64_t cap;
    std::vector<std::pair<uint64_t, std::string>> findings;  // row, message
    // Counted independently of the cap, so it can exceed the number of findings kept.
    uint64_t violations;
  };
  const std::string absent = "Reference rule `fk` found a key absent from `dim`";
  const std::string rejects = "Reference rule `fk` rejects null keys";
  const std::vector<Case> cases = {
      // Missing keys in key order: (3, 30) at row 6, (4, 40) at row 7, (5, 50) first at row 1.
      {RuleNulls::Skip, 100, {{6, absent}, {7, absent}, {1, absent}}, 3},
      {RuleNulls::Reject, 100, {{2, rejects}, {4, rejects}, {6, absent}, {7, absent}, {1, absent}}, 5},
      {RuleNulls::Skip, 0, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    // Both streams are consumed by a run, so they are rebuilt for each case.
    Checked checked = checked_stream({{"a"}, {"b"}}, checked_batches);
    BoundDatasets bound;
    bound.emplace("dim", test::owned_stream(test::cells_stream({{"x"}, {"y"}}, {ref})));
    ResourceLimits limits = limits_of(c.cap);
    Outcome out = run_references({rule_of(*checked.schema, "fk", "dim", {0, 1}, {"x", "y"}, c.nulls)}, checked,
                                 bound, limits);
    const ReferenceResult& r = out.references.results.at(0);
    EXPECT_EQ(r.reference_rows, 4u);
    EXPECT_EQ(r.reference_distinct_keys, 2u);
    EXPECT_EQ(r.checked_distinct_keys, 4u);  // (1, 10), (5, 50), (3, 30), (4, 40)
    EXPECT_EQ(r.missing_distinct_keys, 3u);
    // Absent keys count once per distinct key, but rejected null keys count once per row: 3 + 2 =
    // 5 under Reject. With a cap of 0 the three violations are still counted.
    EXPECT_EQ(out.findings.violation_count, c.violations);
    ASSERT_EQ(out.findings.findings.size(), c.findings.size());
    for (size_t i = 0; i < c.findings.size(); ++i) {
      const Finding& f = out.findings.findings[i];
      EXPECT_EQ(f.row, c.findings[i].first);
      EXPECT_EQ(f.message, c.findings[i].second);
      // A null-key finding is filed under `$dataset`, an absent key under the first local key
      // column even when the key has two. Null findings come first because they are reported while
      // batches are collected, before the merge runs.
      EXPECT_EQ(f.column, c.findings[i].second == rejects ? "$dataset" : "a");
    }
  }

  // An empty reference: every distinct checked key is missing. An empty checked side: nothing is.
  {
    Checked checked = checked_stream({{"a"}}, {{{1, 2, 2}}});
    BoundDatasets bound;
    // A stream without batches still carries its schema, so the key types can be paired although
    // there are no rows.
    bound.emplace("dim", test::owned_stream(test::cells_stream({{"x"}}, {})));
    Outcome out = run_references({rule_of(*checked.schema, "fk", "dim", {0}, {"x"})}, checked, bound);
    const ReferenceResult& r = out.references.results.at(0);
    EXPECT_EQ(r.reference_rows, 0u);
    EXPECT_EQ(r.reference_distinct_keys, 0u);
    EXPECT_EQ(r.checked_distinct_keys, 2u);
    // Key 2 occurs twice on the checked side but counts as one absent key.
    EXPECT_EQ(r.missing_distinct_keys, 2u);
    EXPECT_EQ(out.findings.violation_count, 2u);
  }
  {
    // One batch with a single column of zero rows, as opposed to a stream with no batches.
    Checked checked = checked_stream({{"a"}}, {{Cells{}}});
    BoundDatasets bound;
    bound.emplace("dim", test::owned_stream(test::cells_stream({{"x"}}, {{{1, 2}}})));
    Outcome out = run_references({rule_of(*checked.schema, "fk", "dim", {0}, {"x"})}, checked, bound);
    const ReferenceResult& r = out.references.results.at(0);
    EXPECT_EQ(r.reference_distinct_keys, 2u);
    EXPECT_EQ(r.checked_distinct_keys, 0u);
    EXPECT_EQ(r.missing_distinct_keys, 0u);
    EXPECT_EQ(out.findings.violation_count, 0u);
  }
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(References, TimestampsPairByUnitWhateverTheirZones) {
  Checked checked = checked_stream({{"at", "tsu:UTC"}}, {{{5, 6}}});
  BoundDatasets bound;
  bound.emplace("dim", test::owned_stream(test::cells_stream({{"at", "tsu:Europe/Paris"}}, {{{5}}})));
  Outcome out = run_references({rule_of(*checked.schema, "fk", "dim", {0}, {"at"})}, checked, bound);
  // Tick 5 matches across the two zones, which leaves 6 as the one absent key.
  EXPECT_EQ(out.references.results.at(0).missing_distinct_keys, 1u);

  // The tick value is 5 on both sides, so comparing raw integers would find a match; the differing
  // units must be refused instead.
  Checked other = checked_stream({{"at", "tsu:UTC"}}, {{{5}}});
  BoundDatasets millis;
  millis.emplace("dim", test::owned_stream(test::cells_stream({{"at", "tsm:UTC"}}, {{{5}}})));
  const EngineError e = error_of([&] { run_references({rule_of(*other.schema, "fk", "dim", {0}, {"at"})}, other, millis); });
  EXPECT_EQ(e.code(), ErrorCode::ContractTypeMismatch);
  EXPECT_EQ(e.text(), "Reference rule `fk` pairs `Timestamp(µs, \"UTC\")` with `Timestamp(ms, \"UTC\")` at key position 0");
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(References, SharedScanStillPairsEachRulesOwnKeyTypes) {
  // Both rules read `dim` on `key`, but the second rule's local key is Int32: it must be refused, not find every
  // key missing. The dataset is still read only once.
  Checked checked = checked_stream({{"id"}, {"narrow", "i"}}, {{{1}, {1}}});
  BoundDatasets bound;
  bound.emplace("dim", test::owned_stream(test::cells_stream({{"key"}}, {{{1}}})));
  const std::vector<ReferenceRule> rules = {rule_of(*checked.schema, "wide", "dim", {0}, {"key"}),
                                            rule_of(*checked.schema, "narrow_fk", "dim", {1}, {"key"})};
  const EngineError e = error_of([&] { run_references(rules, checked, bound); });
  EXPECT_EQ(e.code(), ErrorCode::ContractTypeMismatch);
  EXPECT_EQ(e.text(), "Reference rule `narrow_fk` pairs `Int32` with `Int64` at key position 0");
  // A type mismatch carries no contract path, unlike an unbound reference, whose path names the
  // rule.
  EXPECT_FALSE(e.path().has_value());
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(References, BindingErrorsInRuleOrderThenLeftovers) {
  struct Case {
    std::string label;
    std::vector<std::string> bound_names;        // each a one-row stream of columns x, y
    std::vector<std::vector<std::string>> rules;  // {name, reference, reference columns...}, local key: column 0
    bool count_prev_first;                        // a row-count delta rule takes "prev" first
    ErrorCode code;
    std::string text;
    std::optional<std::string> path;
  };
  // Two rules share a scan when they name the same dataset and the same columns. A rule that wants
  // other columns of an already scanned dataset finds it gone, hence the unbound error for `b`.
  // Leftover names are listed in byte order, so `B` precedes `a`.
  const std::vector<Case> cases = {
      {"unbound", {}, {{"orders_fk", "dim", "x"}}, false, ErrorCode::ReferenceUnbound,
       "Reference rule `orders_fk` needs a dataset bound to `dim`", "$.dataset_rules.references[orders_fk]"},
      {"other columns of a scanned dataset", {"dim"}, {{"a", "dim", "x"}, {"b", "dim", "y"}}, false,
       ErrorCode::ReferenceUnbound, "Reference rule `b` needs a dataset bound to `dim`",
       "$.dataset_rules.references[b]"},
      {"taken by a row-count rule", {"prev"}, {{"fk", "prev", "x"}}, true, ErrorCode::ReferenceUnbound,
       "Reference rule `fk` needs a dataset bound to `prev`", "$.dataset_rules.references[fk]"},
      {"missing column", {"dim"}, {{"fk", "dim", "z"}}, false, ErrorCode::MissingColumn,
       "Reference dataset `dim` has no column `z` for rule `fk`", std::nullopt},
      {"type at position 1", {"dim"}, {{"fk", "dim", "x", "y"}}, false, ErrorCode::ContractTypeMismatch,
       "Reference rule `fk` pairs `Int64` with `Int32` at key position 1", std::nullopt},
      {"leftovers without rules", {"b", "a", "B"}, {}, false, ErrorCode::ReferenceUnbound,
       "No reference rule uses the bound dataset(s): B, a, b", std::nullopt},
      {"leftover after a rule", {"dim", "extra"}, {{"fk", "dim", "x"}}, false, ErrorCode::ReferenceUnbound,
       "No reference rule uses the bound dataset(s): extra", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Checked checked = checked_stream({{"k"}, {"k2"}}, {{{1}, {1}}});
    BoundDatasets bound;
    for (const std::string& name : c.bound_names)
      bound.emplace(name, test::owned_stream(test::cells_stream({{"x"}, {"y", "i"}}, {{{1}, {1}}})));
    // Counting consumes the stream and removes `prev` from `bound`, so the reference rule that
    // follows has nothing left to scan.
    if (c.count_prev_first) count_reference_rows({RowCountDeltaRule{"growth", "prev", {}, {}}}, bound, CancelFlag());
    std::vector<ReferenceRule> rules;
    for (const auto& r : c.rules) {
      std::vector<std::string> columns(r.begin() + 2, r.end());
      std::vector<size_t> indices;
      // Reference column i pairs with local column i. The rule on x and y thus pairs k with x and
      // k2 with y, and fails at position 1 because y is Int32.
      for (size_t i = 0; i < columns.size(); ++i) indices.push_back(i);
      rules.push_back(rule_of(*checked.schema, r[0], r[1], indices, columns));
    }
    const EngineError e = error_of([&] { run_references(rules, checked, bound); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.text(), c.text);
    // Leftover datasets share the unbound error code but have no path, since no single rule is
    // responsible for them.
    EXPECT_EQ(e.path(), c.path);
  }
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(References, StreamFailuresCancelAndTheSampleCapLimit) {
  {
    // The second dataset fails in its second batch, after the first scan spilled nothing yet kept files open.
    Checked checked = checked_stream({{"k"}}, {{{1}}});
    ArrowArrayStream failing = test::cells_stream({{"x"}}, {{{1}}, {{2}}});
    // The position counts from zero, so batch 0 is delivered and the next pull fails. It is set on
    // the raw stream, before ownership passes to owned_stream.
    arrow::testing::storage_of(failing).fail_next_at = 1;
    arrow::testing::storage_of(failing).error = "disk went away";
    BoundDatasets bound;
    // The modulus lies far above the row count, so the 20,000 keys are distinct and ascending, in
    // four batches.
    bound.emplace("a", test::owned_stream(test::cells_stream({{"x"}}, key_batches(20000, 1, 1 << 30, 5000))));
    bound.emplace("b", test::owned_stream(failing));
    const std::vector<ReferenceRule> rules = {rule_of(*checked.schema, "r1", "a", {0}, {"x"}),
                                              rule_of(*checked.schema, "r2", "b", {0}, {"x"})};
    const EngineError e = error_of([&] { run_references(rules, checked, bound); });
    EXPECT_EQ(e.code(), ErrorCode::Arrow);
    EXPECT_NE(error_message(e).find("disk went away"), std::string::npos) << error_message(e);
  }
  {
    Checked checked = checked_stream({{"k"}}, {{{1}}});
    BoundDatasets bound;
    bound.emplace("a", test::owned_stream(test::cells_stream({{"x"}}, {{{1}}})));
    CancelFlag cancel;
    // The flag is set before the run and both streams are healthy, so the cancellation can come
    // from nothing else.
    cancel.set();
    const EngineError e = error_of([&] {
      run_references({rule_of(*checked.schema, "r", "a", {0}, {"x"})}, checked, bound, limits_of(), std::nullopt,
                     cancel);
    });
    EXPECT_EQ(e.code(), ErrorCode::Cancelled);
  }
  {
    Checked checked = checked_stream({{"k"}}, {{{1}}});
    BoundDatasets bound;
    bound.emplace("a", test::owned_stream(test::cells_stream({{"x"}}, {{{1}}})));
    const ResourceLimits limits = limits_of();
    const ResourceAccount account = root_account(limits);
    FindingsSink sink = new_findings_sink(account, 10, 0);
    // The phases are called by hand because run_references passes the sink's own cap as the sample
    // size, and this case needs a different one.
    ReferenceStates states = build_reference_states(
        scan_reference_datasets({rule_of(*checked.schema, "r", "a", {0}, {"x"})}, bound, *checked.schema, account,
                                limits.max_memory_bytes, limits.max_temp_bytes, CancelFlag()),
        account, limits.max_memory_bytes, limits.max_temp_bytes, std::nullopt, CancelFlag());
    // 2^61 entries of eight bytes come to 2^64, one past the largest 64-bit size. No checked keys
    // were collected, so the size is refused even when there is nothing to sample.
    const EngineError e = error_of([&] { evaluate_references(std::move(states), uint64_t{1} << 61, sink); });
    EXPECT_EQ(e.code(), ErrorCode::CorruptPartition);
    EXPECT_EQ(e.text(), "Reference sample size overflowed");
  }
  // Checked after the blocks have closed, so it covers the failed, cancelled and refused runs
  // together.
  EXPECT_TRUE(temp_dir_empty());
}

}  // namespace
}  // namespace qv
