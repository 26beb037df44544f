"""Dataset rules over pyarrow-built streams, run through the dataset-rule state alone: per-row findings while the
batches are folded in, end-of-data verdicts with their texts, the exact ratio test checked against
fractions.Fraction, and the temporary directory of the exact stores left behind by no run."""
import json
import statistics
from fractions import Fraction

import pyarrow as pa
import pytest


def contract(**rules):
    return json.dumps({"version": "quorvalent.contract.v2", "columns": {}, "dataset_rules": rules})


def run(qvtest, data, **kwargs):
    rules = kwargs.pop("rules")
    if isinstance(data, dict):
        data = pa.table(data)
    return qvtest.rule_run(data, contract(**rules), **kwargs)


def findings(qvtest, data, **kwargs):
    return run(qvtest, data, **kwargs)["findings"]


def batches(*tables):
    """One stream whose batches are the given tables, in order."""
    return pa.Table.from_batches([b for t in tables for b in pa.table(t).to_batches()])


@pytest.fixture
def scratch_tmp(tmp_path, monkeypatch):
    """TMPDIR pointed at a fresh directory; the test lists it afterwards."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


# --- mutual exclusion ------------------------------------------------------------------------------------------

EXCLUSIVE_ROWS = {"a": [1, None, None, 4, 5], "b": [None, None, 2, None, 5], "c": [3, None, None, None, 5]}


@pytest.mark.parametrize("mode, expected", [
    ("at_most_one", [(0, "allows at most one of its columns; this row fills a, c"),
                     (4, "allows at most one of its columns; this row fills a, b, c")]),
    ("exactly_one", [(0, "needs exactly one of its columns; this row fills a, c"),
                     (1, "needs exactly one of its columns; this row fills none"),
                     (4, "needs exactly one of its columns; this row fills a, b, c")]),
])
def test_mutual_exclusion_names_the_filled_columns(qvtest, mode, expected):
    rules = {"mutually_exclusive": [{"name": "mx", "columns": ["a", "b", "c"], "mode": mode}]}
    got = findings(qvtest, EXCLUSIVE_ROWS, rules=rules)
    assert got == [("mutually_exclusive", "$dataset", row, f"Rule `mx` {text}") for row, text in expected]


def test_a_column_without_a_bitmap_is_filled_in_every_row(qvtest):
    dense = pa.array([7, 7, 7], pa.int64())
    assert dense.buffers()[0] is None
    data = pa.table({"a": pa.array([None, 1, None], pa.int64()), "b": dense})
    rules = {"mutually_exclusive": [{"name": "mx", "columns": ["a", "b"], "mode": "exactly_one"}]}
    assert findings(qvtest, data, rules=rules) == [
        ("mutually_exclusive", "$dataset", 1, "Rule `mx` needs exactly one of its columns; this row fills a, b")]


def test_mutual_exclusion_rows_are_absolute_across_batches_and_validity_words(qvtest):
    # 100 rows per batch, so bits cross a 64-row word; only row 70 of each batch fills both columns.
    a = [None] * 100
    a[70] = 1
    b = [1] * 100
    stream = batches({"a": pa.array(a, pa.int64()), "b": b}, {"a": pa.array(a, pa.int64()), "b": b})
    rules = {"mutually_exclusive": [{"name": "mx", "columns": ["a", "b"]}]}
    assert [f[2] for f in findings(qvtest, stream, rules=rules)] == [70, 170]
    # A slice starts its bitmaps at a bit offset.
    sliced = pa.table({"a": pa.array(a, pa.int64()), "b": b}).slice(3)
    assert sliced.column("a").chunk(0).offset == 3
    assert [f[2] for f in findings(qvtest, sliced, rules=rules)] == [67]


# --- uniqueness keys -------------------------------------------------------------------------------------------

def test_composite_keys_with_nulls_equal_and_rejected(qvtest):
    data = {"a": [1, 1, 2], "b": pa.array([None, None, None], pa.int64())}
    equal = {"composite_unique": [{"name": "k", "columns": ["a", "b"]}]}
    assert findings(qvtest, data, rules=equal) == [
        ("composite_unique", "$dataset", 1, "Composite rule `k` found a duplicate key")]
    reject = {"composite_unique": [{"name": "k", "columns": ["a", "b"], "nulls": "reject"}]}
    assert findings(qvtest, data, rules=reject) == [
        ("composite_unique", "$dataset", row, "Composite rule `k` rejects null keys") for row in (0, 1, 2)]


def test_composite_keys_compare_canonical_values_across_batches(qvtest):
    stream = batches({"a": [1, 2], "b": ["x", "y"]}, {"a": [2, 1], "b": ["y", "z"]}, {"a": [2], "b": ["y"]})
    rules = {"composite_unique": [{"name": "k", "columns": ["b", "a"]}]}
    # (2, y) at rows 1, 2 and 4: two duplicates, at the later row of each pair with the first.
    assert [f[2] for f in findings(qvtest, stream, rules=rules)] == [2, 4]


def test_five_duplicates_with_two_samples_count_five(qvtest):
    data = {"a": [1] * 6, "b": [2] * 6}
    rules = {"composite_unique": [{"name": "k", "columns": ["a", "b"]}]}
    result = run(qvtest, data, rules=rules, max_samples=2)
    assert [f[2] for f in result["findings"]] == [1, 2]
    assert result["violation_count"] == 5 and result["truncated"]


# Random keys over four column types with nulls, in batches of odd sizes (rows, and 64-row blocks, not aligned):
# the sampled duplicates are the first in (TupleKey bytes, row) order. A TupleKey compares part by part, each
# part (0) for a null or (1, the value's bytes): an int64 or int32 little-endian, a text by its u64 length and
# then its bytes, a boolean as one byte. In memory and spilled alike; keys of fixed-width columns alone too.
@pytest.mark.parametrize("seed, order", [(3, ["s", "i", "f", "j"]), (4, ["s", "i", "f", "j"]), (5, ["j", "i"])])
def test_composite_duplicates_come_in_key_byte_order(qv, scratch_tmp, seed, order):
    import random
    import struct
    rng = random.Random(seed)
    n = 20000

    def maybe(draw):
        return None if rng.random() < 0.05 else draw()

    columns = {
        "i": [maybe(lambda: rng.randrange(-40, 40)) for _ in range(n)],
        "j": [maybe(lambda: rng.randrange(-5, 5)) for _ in range(n)],
        "s": [maybe(lambda: rng.choice(["", "a", "ab", "b", "abcdefghij"])) for _ in range(n)],
        "f": [maybe(lambda: rng.random() < 0.5) for _ in range(n)],
    }
    table = pa.table({"i": pa.array(columns["i"], pa.int64()), "j": pa.array(columns["j"], pa.int32()),
                      "s": pa.array(columns["s"], pa.utf8()), "f": pa.array(columns["f"], pa.bool_())})
    pack = {"i": lambda v: struct.pack("<q", v), "j": lambda v: struct.pack("<i", v),
            "s": lambda v: struct.pack("<Q", len(v.encode())) + v.encode(), "f": lambda v: bytes([v])}
    keys = [tuple((0,) if columns[c][r] is None else (1, pack[c](columns[c][r])) for c in order) for r in range(n)]
    duplicates, seen = [], set()
    for r in sorted(range(n), key=lambda r: (keys[r], r)):
        if keys[r] in seen:
            duplicates.append(r)
        seen.add(keys[r])
    document = contract(composite_unique=[{"name": "k", "columns": order}])
    for memory in (1 << 20, 1 << 28):
        stream = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=777))
        report = qv.check_arrow(stream, document, max_memory_bytes=memory)
        assert report["violation_count"] == len(duplicates)
        assert [f["row"] for f in report["findings"]] == duplicates[:100]
        assert (report["metrics"]["exact_runs"] > 0) == (memory == 1 << 20)
    assert list(scratch_tmp.iterdir()) == []


def test_conditional_keys_only_over_the_selected_rows(qvtest):
    data = {"k": pa.array([1, 1, None, None, 2, 2, 1], pa.int64()), "flag": [True, True, False, True, False, False, True]}
    when = {"left": {"column": "flag"}, "op": "eq", "right": {"literal": True}}
    equal = {"conditional_unique": [{"name": "cq", "columns": ["k"], "when": when}]}
    # Unselected rows: neither the null key of row 2 nor the repeated 2 of rows 4 and 5 counts.
    assert findings(qvtest, data, rules=equal) == [
        ("conditional_unique", "$dataset", row, "Rule `cq` found a duplicate among the rows it selects")
        for row in (1, 6)]
    reject = {"conditional_unique": [{"name": "cq", "columns": ["k"], "when": when, "nulls": "reject"}]}
    assert findings(qvtest, data, rules=reject) == [
        ("conditional_unique", "$dataset", 3, "Rule `cq` rejects null keys"),
        ("conditional_unique", "$dataset", 1, "Rule `cq` found a duplicate among the rows it selects"),
        ("conditional_unique", "$dataset", 6, "Rule `cq` found a duplicate among the rows it selects")]


def test_conditional_rows_are_absolute_and_when_nulls_follow_the_comparison(qvtest):
    flag = pa.array([None, 5, 5], pa.int64())
    stream = batches({"k": ["a", "a", "b"], "v": flag}, {"k": ["a", "b", "b"], "v": flag})
    for op, nulls, rows in [("gt", "skip", [4, 5]), ("gt", "fail", [4, 5]), ("ne", "equal", [1, 3, 4, 5])]:
        when = {"left": {"column": "v"}, "op": op, "right": {"literal": 1}, "nulls": nulls}
        rules = {"conditional_unique": [{"name": "cq", "columns": ["k"], "when": when}]}
        assert sorted(f[2] for f in findings(qvtest, stream, rules=rules)) == rows


# --- distinct columns ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("array, d", [
    (pa.array([1, 1, None], pa.int64()), 2),
    (pa.array([0.0, -0.0, 0.0], pa.float32()), 2),
    (pa.array([float("nan"), float("nan")], pa.float64()), 1),
    (pa.array([None, None], pa.string()), 1),
    (pa.array(["x", "y", "x"], pa.large_string()), 2),
    (pa.array([True, False, None, True]), 3),
])
def test_distinct_count_includes_null_as_one_value(qvtest, array, d):
    data = pa.table({"c": array})
    assert findings(qvtest, data, rules={"distinct_count": {"c": {"exact": d}}}) == []
    assert findings(qvtest, data, rules={"distinct_count": {"c": {"max": d - 1}}}) == [
        ("distinct_count", "c", None, f"Exact distinct count `{d}` is outside the contract range")]


def test_count_and_ratio_of_one_column_share_one_store(qvtest, scratch_tmp):
    data = {"c": list(range(50)) + list(range(50))}
    # Memory for the samples and a buffer of fewer than the 100 values: the store spills.
    squeezed = {"max_memory_bytes": 1600 + 2000}
    count_only = run(qvtest, data, rules={"distinct_count": {"c": {"min": 51}}}, **squeezed)
    both = run(qvtest, data, rules={"distinct_count": {"c": {"min": 51}}, "distinct_ratio": {"c": {"max": 0.4}}},
               **squeezed)
    assert count_only["spill_bytes"] > 0
    assert (both["spill_bytes"], both["exact_runs"]) == (count_only["spill_bytes"], count_only["exact_runs"])
    assert both["findings"] == [
        ("distinct_count", "c", None, "Exact distinct count `50` is outside the contract range"),
        ("distinct_ratio", "c", None, "Exact distinct ratio `0.5` is outside the contract range")]
    assert list(scratch_tmp.iterdir()) == []


# --- the exact ratio test --------------------------------------------------------------------------------------

def oracle_fails(n, rows, bound, side):
    """The ratio rule's verdict from exact rational arithmetic."""
    if rows == 0:
        if side == "min":
            return bound > 0
        return str(bound).startswith("-")
    ratio, b = Fraction(n, rows), Fraction(bound)
    return ratio < b if side == "min" else ratio > b


RATIO_CASES = [
    (1, 3, 0.3333333333333333, "max"),
    (1, 3, 0.3333333333333333, "min"),
    (3, 10, 0.3, "min"),
    (3, 10, 0.3, "max"),
    (0, 0, 0.5, "min"),
    (0, 0, 0.0, "min"),
    (0, 0, 0.0, "max"),
    (0, 0, -0.0, "max"),
    (0, 4, 5e-324, "min"),
    (1, 4, 5e-324, "max"),
    (1, 4, 5e-324, "min"),
    (0, 4, 0.0, "max"),
    (1, 4, 0.0, "max"),
    (4, 4, 1.0, "min"),
    (3, 4, 1.0, "min"),
    (1, 2, 0.5, "min"),
    (1, 2, 0.5, "max"),
    (2, 7, 2 / 7, "min"),
    (2, 7, 2 / 7, "max"),
]


@pytest.mark.parametrize("n, rows, bound, side", RATIO_CASES)
def test_null_ratio_decides_exactly(qvtest, n, rows, bound, side):
    data = pa.table({"c": pa.array([None] * n + [1] * (rows - n), pa.int64())})
    got = findings(qvtest, data, rules={"null_ratio": {"c": {side: bound}}})
    printed = repr(n / rows).removesuffix(".0") if rows else "0"
    expected = [("null_ratio", "c", None, f"Null ratio `{printed}` is outside the contract range")]
    assert got == (expected if oracle_fails(n, rows, bound, side) else [])


def test_an_empty_stream(qvtest):
    empty = pa.table({"c": pa.array([], pa.int64()), "d": pa.array([], pa.string())})
    rules = {
        "row_count": {"exact": 5, "min": 1, "max": 10},
        "null_ratio": {"c": {"min": 0.5}, "d": {"min": 0.0, "max": 0.0}},
        "distinct_ratio": {"c": {"min": 0.5}, "d": {"max": 0}},
        "max_dominant_value_ratio": [{"name": "dom", "column": "c", "max": 0.1}],
        "mean": [{"name": "m", "column": "c", "min": 1}],
        "std_dev": [{"name": "s", "column": "c"}],
    }
    assert findings(qvtest, empty, rules=rules) == [
        ("mean", "c", None, "Rule `m` had no value to take a mean from"),
        ("std_dev", "c", None, "Rule `s` had no value to take a std_dev from"),
        ("row_count", "$dataset", None, "Dataset row count `0` is outside the contract range"),
        ("null_ratio", "c", None, "Null ratio `0` is outside the contract range"),
        ("distinct_ratio", "c", None, "Exact distinct ratio `0` is outside the contract range"),
    ]


# --- totals, statistics, balances, dominant values, gaps -------------------------------------------------------

@pytest.mark.parametrize("data, rule, message", [
    ({"c": [4, 6]}, {"max": 10}, None),
    ({"c": [5, 6]}, {"max": 10}, "totals 11, which is above the maximum 10"),
    ({"c": [-5, -6]}, {"min": -10}, "totals -11, which is below the minimum -10"),
    ({"c": pa.array([2**63 - 1] * 3, pa.int64())}, {"max": str(2**64)},
     f"totals {3 * (2**63 - 1)}, which is above the maximum {2**64}"),
    ({"c": [0.1, 0.2]}, {"max": 0.3}, "totals 0.30000000000000004, which is above the maximum 0.3"),
    ({"c": pa.array([1e21, None], pa.float64())}, {"max": 1e20},
     "totals 1000000000000000000000, which is above the maximum 100000000000000000000"),
    ({"c": [float("nan")]}, {"min": 0.0, "max": 1.0}, None),
    ({"c": [1e-7]}, {"min": 1e-6}, "totals 0.0000001, which is below the minimum 0.000001"),
])
def test_sums(qvtest, data, rule, message):
    got = findings(qvtest, data, rules={"sum": [{"name": "s", "column": "c", **rule}]})
    assert got == ([("sum", "c", None, f"Rule `s` {message}")] if message else [])


def test_mean_and_population_std_dev(qvtest):
    values = [2, 4, 4, 4, 5, 5, 7, 9]
    assert statistics.mean(values) == 5 and statistics.pstdev(values) == 2
    data = {"c": pa.array(values[:3] + [None] + values[3:], pa.int32())}
    rules = {"mean": [{"name": "m1", "column": "c", "min": 4, "max": 5}, {"name": "m2", "column": "c", "max": 4.5}],
             "std_dev": [{"name": "s1", "column": "c", "min": 3, "max": 1}, {"name": "s2", "column": "c", "max": 2}]}
    assert findings(qvtest, data, rules=rules) == [
        ("mean", "c", None, "Rule `m2` has mean 5 over 8 value(s), which is above the maximum 4.5"),
        ("std_dev", "c", None, "Rule `s1` has std_dev 2 over 8 value(s), which is below the minimum 3"),
    ]


@pytest.mark.parametrize("tolerance, fails", [(0.5, False), (0.4, True)])
def test_balance(qvtest, tolerance, fails):
    data = {"l": pa.array([4, 6], pa.int64()), "r": pa.array([10.5, None], pa.float64())}
    rules = {"balance_equal": [{"name": "b", "left_column": "l", "right_column": "r", "tolerance": tolerance}]}
    expected = [("balance_equal", "$dataset", None, "Rule `b` has `l` totalling 10 and `r` totalling 10.5")]
    assert findings(qvtest, data, rules=rules) == (expected if fails else [])


@pytest.mark.parametrize("values, message", [
    (["a", "a", "b", "b"], None),
    (["a", "a", "a", "b"], "one value in 3 row(s), a share of 0.75, above the maximum 0.5"),
    ([None, None, "a"], "one value in 2 row(s), a share of 0.6666666666666666, above the maximum 0.5"),
    ([None, None], "one value in 2 row(s), a share of 1, above the maximum 0.5"),
])
def test_dominant_values(qvtest, values, message):
    data = {"c": pa.array(values, pa.string())}
    got = findings(qvtest, data, rules={"max_dominant_value_ratio": [{"name": "d", "column": "c", "max": 0.5}]})
    assert got == ([("max_dominant_value_ratio", "c", None, f"Rule `d` has {message}")] if message else [])


def test_the_dominant_value_budget(qvtest):
    data = {"c": pa.array(["x" * 35], pa.string())}
    with pytest.raises(Exception) as info:
        run(qvtest, data, rules={"max_dominant_value_ratio": [{"name": "d", "column": "c", "max": 1}]},
            max_memory_bytes=800)
    assert info.value.code == "QV_RESOURCE_LIMIT"
    assert str(info.value) == ("Resource limit exceeded for dominant_value_map: requested 101 with 101 used and "
                               "100 allowed")


# Each distinct value takes its key part's length plus 56 bytes of the budget, an eighth of max_memory_bytes: the
# figures the README gives for the default 512 MiB.
@pytest.mark.parametrize("values, charge, at_default", [
    (pa.array(range(20000), pa.int64()), 1 + 9 + 56, 1016800),  # a value marker, the tag and 8 bytes
    (pa.array([f"{i:08d}" for i in range(20000)]), 1 + 17 + 56, 906876),  # marker, tag, u64 length, 8 bytes
])
def test_the_dominant_value_budget_in_distinct_values(qvtest, values, charge, at_default):
    budget = (1 << 20) // 8
    with pytest.raises(Exception) as info:
        run(qvtest, {"c": values}, rules={"max_dominant_value_ratio": [{"name": "d", "column": "c", "max": 1}]},
            max_memory_bytes=1 << 20)
    assert (info.value.resource, info.value.requested_bytes, info.value.limit_bytes) == ("dominant_value_map",
                                                                                         charge, budget)
    assert info.value.used_bytes == (budget // charge + 1) * charge
    assert (512 << 20) // 8 // charge == at_default
    assert run(qvtest, {"c": values[:budget // charge]},
               rules={"max_dominant_value_ratio": [{"name": "d", "column": "c", "max": 1}]},
               max_memory_bytes=1 << 20)["findings"] == []


@pytest.mark.parametrize("max_gaps, fails", [(4, False), (3, True)])
def test_gaps_fail_at_the_first_gap(qvtest, max_gaps, fails):
    stream = batches({"c": [0, 1, 3, 4]}, {"c": [6, 8, 9, 11]})
    rules = {"gap_detection": [{"name": "g", "column": "c", "expected_step": 1, "max_gaps": max_gaps}]}
    expected = [("gap_detection", "c", 2, f"Rule `g` found 4 step(s) longer than 1 units (allowed {max_gaps})")]
    assert findings(qvtest, stream, rules=rules) == (expected if fails else [])


# --- order ----------------------------------------------------------------------------------------------------

def test_findings_come_by_step_then_rule_then_row_and_end_of_data_kinds_in_order(qvtest):
    table = {
        "a": pa.array([3, 1, 1, None], pa.int64()),
        "b": pa.array([1, 1, None, 2], pa.int64()),
        "x": pa.array([1.0, 2.0, 3.0, 4.0]),
    }
    rules = {
        "composite_unique": [{"name": "cu", "columns": ["a", "b"], "nulls": "reject"}],
        "conditional_unique": [{"name": "cq", "columns": ["b"], "nulls": "reject",
                                "when": {"left": {"column": "a"}, "op": "gt", "right": {"literal": 0}}}],
        "monotonicity": [{"name": "mono", "column": "a", "direction": "increasing", "nulls": "reject"},
                         {"name": "mono2", "column": "x", "direction": "strictly_decreasing"}],
        "mutually_exclusive": [{"name": "mx", "columns": ["a", "b"]}],
        "distinct_count": {"b": {"max": 1}, "a": {"max": 1}},
        "null_ratio": {"b": {"max": 0}},
        "row_count": {"max": 1},
        "gap_detection": [{"name": "gap", "column": "x", "expected_step": 0.5}],
        "sum": [{"name": "s", "column": "x", "max": 1}],
        "std_dev": [{"name": "sd", "column": "x", "max": 0.1}],
        "mean": [{"name": "m", "column": "x", "max": 1}],
        "max_dominant_value_ratio": [{"name": "dom", "column": "b", "max": 0.1}],
        "balance_equal": [{"name": "bal", "left_column": "a", "right_column": "x"}],
    }
    stream = batches(table, table)
    result = findings(qvtest, stream, rules=rules)
    got = [(f[0], f[2]) for f in result]
    assert [f[3].split("`")[1] for f in result[:5]] == ["mono"] * 2 + ["mono2"] * 3
    per_batch = lambda off: [  # noqa: E731
        ("monotonicity", off + 1), ("monotonicity", off + 3),
        ("monotonicity", off + 1), ("monotonicity", off + 2), ("monotonicity", off + 3),
        ("conditional_unique", off + 2),
        ("mutually_exclusive", off + 0), ("mutually_exclusive", off + 1),
        ("composite_unique", off + 2), ("composite_unique", off + 3)]
    assert got == per_batch(0) + per_batch(4) + [
        ("balance_equal", None), ("max_dominant_value_ratio", None), ("mean", None), ("std_dev", None),
        ("sum", None), ("gap_detection", 1), ("row_count", None), ("null_ratio", None),
        ("distinct_count", None), ("distinct_count", None), ("composite_unique", 5), ("composite_unique", 4),  # samples by key value
        ("conditional_unique", 1), ("conditional_unique", 4), ("conditional_unique", 5)]


# --- errors and the temporary directory -------------------------------------------------------------------------

def test_nested_values_have_no_exact_distinct_form(qvtest, scratch_tmp):
    data = {"c": pa.array([[1], None], pa.list_(pa.int64()))}
    with pytest.raises(Exception) as info:
        run(qvtest, data, rules={"distinct_count": {"c": {"min": 1}}})
    assert info.value.code == "QV_UNSUPPORTED_TYPE"
    assert "exact distinct for List" in str(info.value)
    assert list(scratch_tmp.iterdir()) == []
    # Nulls alone never reach the store.
    assert findings(qvtest, {"c": pa.array([None], pa.list_(pa.int64()))},
                    rules={"distinct_count": {"c": {"exact": 1}}}) == []


@pytest.mark.parametrize("limits, code", [
    ({}, None),  # success, every store spilled
    ({"max_temp_bytes": 2000}, "QV_RESOURCE_LIMIT"),  # a spill refused after some run files were written
    # (both under memory for the three stores' samples and small buffers, beside the readers of a merge)
    ({"max_memory_bytes": 2 * 16 * 100 + 100}, "QV_RESOURCE_LIMIT"),  # the third store refused at build
])
def test_no_temporary_directory_or_run_file_survives_a_run(qvtest, scratch_tmp, limits, code):
    data = {"a": list(range(300)) + [0], "b": [1, 2, 3] * 100 + [1]}
    rules = {"distinct_count": {"a": {"max": 1}}, "distinct_ratio": {"b": {"min": 0.5}},
             "composite_unique": [{"name": "k", "columns": ["a", "b"]}]}
    limits = {"max_memory_bytes": 3 * 1600 + 8000, **limits}
    if code is None:
        result = run(qvtest, data, rules=rules, row_count_hint=16, **limits)
        assert result["spill_bytes"] > 0 and result["exact_runs"] > 0
        assert [f[0] for f in result["findings"]] == ["distinct_count", "distinct_ratio", "composite_unique"]
    else:
        with pytest.raises(Exception) as info:
            run(qvtest, data, rules=rules, row_count_hint=16, **limits)
        assert info.value.code == code
    assert list(scratch_tmp.iterdir()) == []
