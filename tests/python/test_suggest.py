"""suggest_arrow: argument checks, per-column observations across batches, the draft document member by member,
and the draft read back by the contract reader and the plan compiler."""

import inspect
import json
import math
import os
import random
from decimal import Decimal

import pyarrow as pa
import pytest

import encoding_oracle as oracle
from encoding_tables import mixed_table, reader, rebatched

I64_MIN, I64_MAX, U64_MAX = -(2**63), 2**63 - 1, 2**64 - 1


def suggest(qv, columns, sizes=None, **options):
    table = pa.table(columns)
    source = rebatched(table, sizes) if sizes else table
    return qv.suggest_arrow(source, **options)


def rule(draft, name):
    return draft["columns"][name]


@pytest.mark.parametrize("options,message", [
    ({"max_categories": 0}, "max_categories must be positive"),
    ({"max_categories": 0, "infer_categories": True}, "max_categories must be positive"),
    ({"range_tolerance": float("nan")}, "range_tolerance must be a finite non-negative number"),
    ({"range_tolerance": math.inf, "infer_ranges": False}, "range_tolerance must be a finite non-negative number"),
    ({"range_tolerance": -0.5, "infer_ranges": False}, "range_tolerance must be a finite non-negative number"),
    ({"range_tolerance": -math.inf}, "range_tolerance must be a finite non-negative number"),
    ({"max_categories": 0, "range_tolerance": -1.0}, "max_categories must be positive"),
])
def test_argument_values_are_refused(qv, options, message):
    with pytest.raises(qv.ContractError) as info:
        qv.suggest_arrow(pa.table({"x": [1]}), **options)
    assert str(info.value) == message
    assert info.value.code == "QV_CONTRACT_INVALID_JSON"


def test_argument_conversions(qv):
    table = pa.table({"x": [5, 1]})
    assert rule(qv.suggest_arrow(table, range_tolerance=-0.0), "x")["min"] == 1
    # An int tolerance goes through the float conversion.
    assert rule(qv.suggest_arrow(table, range_tolerance=1), "x") == {"type": "int64", "not_null": True,
                                                                        "min": -3, "max": 9}
    with pytest.raises(TypeError, match="not an instance of 'bool'"):
        qv.suggest_arrow(table, infer_uniqueness=1)
    with pytest.raises(TypeError):
        qv.suggest_arrow(table, range_tolerance="0.5")
    params = inspect.signature(qv.suggest_arrow).parameters
    assert list(params) == ["source", "infer_uniqueness", "infer_categories", "max_categories", "infer_required",
                            "infer_ranges", "range_tolerance", "infer_row_count", "row_count_hint",
                            "max_memory_bytes", "max_temp_bytes"]
    assert [params[p].default for p in list(params)[1:9]] == [False, False, 20, False, True, 0.0, True, None]


# (Arrow type, values in stream order, tolerance, expected min, expected max)
BOUNDS = [
    (pa.int64(), [5, -5], 0.25, -8, 8),
    (pa.uint8(), [10, 0], 1.0, 0, 20),
    (pa.float64(), [2.5, 1.5], 0.1, 1.5 - (2.5 - 1.5) * 0.1, 2.5 + (2.5 - 1.5) * 0.1),
    (pa.float64(), [1e308, -1e308], 0.0, None, None),
    (pa.float64(), [1e308, -1e308], 1.0, None, None),
    (pa.int64(), [I64_MAX, I64_MIN], 1.0, I64_MIN, I64_MAX),
    (pa.int8(), [100, -100], 1.0, -300, 300),
    (pa.int32(), [7, 7], 0.0, 7, 7),
    (pa.float64(), [1.0, 1.0], 0.0, 1.0, 1.0),
    (pa.uint64(), [U64_MAX, 0], 1.0, 0, U64_MAX),
    (pa.int16(), [10, 0], 1e-9, -1, 11),
    (pa.float32(), [0.5, -0.25], 0.0, -0.25, 0.5),
    (pa.float64(), [float("nan"), 3.0, math.inf, 1.0, -math.inf], 0.0, 1.0, 3.0),
    (pa.float64(), [float("nan"), math.inf], 0.0, None, None),
    (pa.int64(), [None, None], 0.0, None, None),
    (pa.uint32(), [None], 2.0, None, None),
]


@pytest.mark.parametrize("arrow_type,values,tolerance,lo,hi", BOUNDS)
def test_bounds(qv, arrow_type, values, tolerance, lo, hi):
    draft = suggest(qv, {"c": pa.array(values, arrow_type)}, [1] * len(values), range_tolerance=tolerance)
    got = rule(draft, "c")
    assert (got["min"], got["max"]) == (lo, hi)
    for bound, want in ((got["min"], lo), (got["max"], hi)):
        assert type(bound) is type(want)  # "1.0" stays a float, integers stay ints
    assert draft["suggested_from"]["review"] == []


def test_order_observed_across_batches(qv):
    draft = suggest(qv, {
        "rising": pa.array([1, 2, 2, 3], pa.int64()),
        "dips_late": pa.array([1, 2, 3, 2], pa.int64()),
        "floats": pa.array([1.0, float("nan"), 0.5 * 3, math.inf], pa.float64()),
        "constant": pa.array([4, 4, 4, 4], pa.uint16()),
        "nulls": pa.array([None] * 4, pa.int32()),
    }, [2, 1, 1])
    assert "min" not in rule(draft, "rising") and "min" not in rule(draft, "floats")
    assert (rule(draft, "dips_late")["min"], rule(draft, "dips_late")["max"]) == (1, 3)
    assert (rule(draft, "constant")["min"], rule(draft, "constant")["max"]) == (4, 4)
    assert rule(draft, "nulls") == {"type": "int32", "min": None, "max": None}
    assert draft["suggested_from"]["review"] == [
        {"column": "rising", "reason": "monotonic_range_omitted"},
        {"column": "floats", "reason": "monotonic_range_omitted"},
    ]


def test_types_reasons_and_dataset_rules(qv):
    n = 3
    columns = {
        "ts": pa.array([3, 1, 2], pa.timestamp("ms", tz="Europe/Paris")),
        "ts_naive": pa.array([1, None, 2], pa.timestamp("ns")),
        "day": pa.array([3, 1, 2], pa.date32()),
        "price": pa.array([Decimal("1.250"), Decimal("2"), Decimal("-3.5")], pa.decimal128(12, 3)),
        "flag": pa.array([True, False, True]),
        "big": pa.array(["x", "y", "z"], pa.large_string()),
        "view": pa.array([b"a", b"b", b"c"], pa.binary_view()),
        "tags": pa.array([[1], [], None], pa.list_(pa.int32())),
        "t32": pa.array([None] * n, pa.time32("s")),
    }
    draft = suggest(qv, columns, infer_required=True)
    assert list(draft) == ["columns", "dataset_rules", "status", "suggested_from", "version"]
    assert (draft["version"], draft["status"]) == ("quorvalent.contract.v2", "draft")
    types = {name: r.get("type") for name, r in draft["columns"].items()}
    assert types == {
        "ts": {"name": "timestamp", "timezone": "Europe/Paris", "unit": "ms"},
        "ts_naive": {"name": "timestamp", "timezone": None, "unit": "ns"},
        "day": "date32", "price": {"name": "decimal128", "precision": 12, "scale": 3}, "flag": "boolean",
        "big": "large_utf8", "view": "binary_view", "tags": None, "t32": None,
    }
    assert all(r["required"] is True for r in draft["columns"].values())
    assert sorted(name for name, r in draft["columns"].items() if r.get("not_null")) == sorted([
        "ts", "day", "price", "flag", "big", "view"])
    assert rule(draft, "day") == {"type": "date32", "not_null": True, "required": True}
    assert draft["suggested_from"]["review"] == [
        {"column": "ts", "reason": "timestamp_range_omitted"},
        {"column": "ts_naive", "reason": "timestamp_range_omitted"},
    ]
    assert draft["dataset_rules"] == {"row_count": {"min": 3}}
    quiet = suggest(qv, columns, infer_ranges=False, infer_row_count=False)
    assert quiet["dataset_rules"] == {} and quiet["suggested_from"]["review"] == []
    assert "required" not in rule(quiet, "ts")


def test_categories(qv):
    draft = suggest(qv, {
        "letters": pa.array(["b", "a", "B", "a", None]),
        "view": pa.array(["q", "p", "q", None, "p"], pa.string_view()),
        "overflow": pa.array(["1", "2", "3", "1", "2"], pa.large_string()),
        "bytes": pa.array([b"a", b"b", b"a", b"a", b"b"]),
    }, [2, 3], infer_categories=True, max_categories=2)
    assert "allowed" not in rule(draft, "letters")  # three texts > 2
    assert rule(draft, "view")["allowed"] == ["p", "q"]
    assert "allowed" not in rule(draft, "overflow") and "allowed" not in rule(draft, "bytes")
    wide = suggest(qv, {"letters": pa.array(["b", "a", "B", "a", None])}, infer_categories=True, max_categories=3)
    assert rule(wide, "letters")["allowed"] == ["B", "a", "b"]
    # Once discarded, later rows with only known texts do not bring the set back.
    gone = suggest(qv, {"s": pa.array(["a", "b", "c", "a", "a"])}, [3, 2], infer_categories=True, max_categories=2)
    assert "allowed" not in rule(gone, "s")
    nulls = suggest(qv, {"s": pa.array([None, None], pa.string())}, infer_categories=True)
    assert "allowed" not in rule(nulls, "s")
    off = suggest(qv, {"s": pa.array(["a"])})
    assert "allowed" not in rule(off, "s")
    # Texts alike in their length and first and last 8 bytes, or in all but one byte, in one batch.
    twins = ["h" * 8 + "X" + "t" * 8, "h" * 8 + "Y" + "t" * 8, "h" * 8 + "m" * 24 + "t" * 8,
             "h" * 8 + "m" * 23 + "n" + "t" * 8, "abcde", "abxde", "abcdf", "", "abcdefgh", "abcdefgi"]
    alike = suggest(qv, {"s": pa.array(twins * 3)}, infer_categories=True, max_categories=len(twins))
    assert rule(alike, "s")["allowed"] == sorted(twins, key=str.encode)


def test_uniqueness(qv):
    columns = {
        "id": pa.array([3, 1, 2, 4], pa.int64()),
        "repeat": pa.array(["a", "b", "a", "c"]),
        "with_null": pa.array([1.0, None, 2.0, 3.0]),
        "zeros": pa.array([0.0, -0.0, 1.0, 2.0]),
    }
    draft = suggest(qv, columns, [1, 3], infer_uniqueness=True)
    assert draft["dataset_rules"]["distinct_ratio"] == {"id": {"min": 1.0}, "zeros": {"min": 1.0}}
    assert isinstance(draft["dataset_rules"]["distinct_ratio"]["id"]["min"], float)
    assert draft["suggested_from"]["uniqueness_inferred"] is True
    none = suggest(qv, {"r": pa.array([1, 1])}, infer_uniqueness=True)
    assert "distinct_ratio" not in none["dataset_rules"]
    assert none["suggested_from"]["uniqueness_inferred"] is True
    assert "distinct_ratio" not in suggest(qv, columns)["dataset_rules"]


def test_repeated_field_names(qv):
    table = pa.Table.from_arrays([pa.array([1, 2], pa.int64()), pa.array(["x", "y"])], names=["a", "a"])
    draft = qv.suggest_arrow(table, infer_uniqueness=True)
    assert draft["columns"] == {"a": {"type": "utf8", "not_null": True}}
    assert draft["suggested_from"]["review"] == [{"column": "a", "reason": "monotonic_range_omitted"}]
    assert draft["dataset_rules"]["distinct_ratio"] == {"a": {"min": 1.0}}


def test_empty_stream_and_provenance(qv):
    schema = pa.schema([("i", pa.int64()), ("f", pa.float32()), ("s", pa.string()), ("h", pa.float16())])
    draft = qv.suggest_arrow(reader([], schema), infer_uniqueness=True)
    assert draft["columns"] == {
        "i": {"type": "int64", "min": None, "max": None}, "f": {"type": "float32", "min": None, "max": None},
        "s": {"type": "utf8"}, "h": {},
    }
    assert draft["dataset_rules"] == {"row_count": {"min": 0}}
    provenance = draft["suggested_from"]
    assert provenance == {
        "dataset_fingerprint": oracle.fingerprint_v1(schema, []), "quorvalent_version": "0.7.2",
        "review": [], "rows_observed": 0, "uniqueness_inferred": True,
    }
    table = mixed_table()
    full = qv.suggest_arrow(rebatched(table, [3, 4]), infer_uniqueness=True, infer_categories=True)
    assert full["suggested_from"]["dataset_fingerprint"] == qv.fingerprint_arrow(table)
    assert full["suggested_from"]["rows_observed"] == table.num_rows


def test_errors_of_the_pass(qv):
    with pytest.raises(qv.SchemaError, match='^Unsupported Arrow type `Float16` for canonical fingerprinting\nin column "h"$'):
        qv.suggest_arrow(pa.table({"h": pa.array([None, 1.0], pa.float16())}))
    with pytest.raises(qv.ResourceLimitError):
        qv.suggest_arrow(pa.table({"x": [1]}), infer_uniqueness=True, max_memory_bytes=100)
    # Every insertion error ends the suggestion; there is no limited fallback.
    wide = pa.table({"s": pa.array([f"{i:05d}" + "y" * 200 for i in range(5000)])})
    with pytest.raises(qv.ResourceLimitError):
        qv.suggest_arrow(wide, infer_uniqueness=True, max_memory_bytes=128 * 1024, max_temp_bytes=0)


def test_temporary_directory_only_with_uniqueness(qv, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    seen = []

    def source(rows=2):
        def batches():
            yield pa.record_batch({"x": list(range(rows))})
            seen.append(os.listdir(tmp_path))
        return pa.RecordBatchReader.from_batches(pa.schema([("x", pa.int64())]), batches())

    qv.suggest_arrow(source())
    qv.suggest_arrow(source(), infer_uniqueness=True)  # made only once the uniqueness values spill
    qv.suggest_arrow(source(20000), infer_uniqueness=True, max_memory_bytes=64 << 10)
    assert seen[0] == seen[1] == [] and len(seen[2]) == 1 and seen[2][0].startswith(".tmp")
    assert os.listdir(tmp_path) == []


def draft_for_check(qv):
    table = pa.table({
        "id": pa.array([4, 1, 3, 2], pa.int64()),
        "score": pa.array([0.5, 2.0, 1.25, 1.0]),
        "kind": pa.array(["b", "a", "b", "a"]),
        "qty": pa.array([9, 3, 5, 3], pa.uint8()),
    })
    draft = qv.suggest_arrow(table, infer_uniqueness=True, infer_categories=True, infer_required=True,
                             range_tolerance=0.5)
    return table, draft


def test_draft_reads_back_and_is_refused_as_a_draft(qv, qvtest):
    table, draft = draft_for_check(qv)
    with pytest.raises(qvtest.ContractError) as info:
        qvtest.plan_digests(json.dumps(draft), table)
    assert info.value.code == "QV_DRAFT_CONTRACT"
    assert info.value.path == "$.status"
    active = dict(draft, status="active")
    schema_digest, plan_digest = qvtest.plan_digests(json.dumps(active), table)
    assert schema_digest.startswith("qv-schema-v1:") and plan_digest.startswith("qv-plan-v2:")
    # Widened bounds are not fitted to the column's type: such a draft needs narrowing before it compiles.
    wide = qv.suggest_arrow(pa.table({"c": pa.array([100, -100], pa.int8())}), range_tolerance=1.0)
    with pytest.raises(qvtest.ContractError):
        qvtest.plan_digests(json.dumps(dict(wide, status="active")), pa.table({"c": pa.array([0], pa.int8())}))


def test_activated_draft_checks_its_own_data_as_valid(qv):
    if not hasattr(qv, "check_arrow"):
        pytest.skip("check_arrow is not in the module yet")
    table, draft = draft_for_check(qv)
    report = qv.check_arrow(table, json.dumps(dict(draft, status="active")))
    assert report["valid"] is True and report["violation_count"] == 0


def modelled_rule(values, arrow_type, rows, max_categories):
    """The rule and review reason of one column, from plain Python (tolerance 0)."""
    present = [v for v in values if v is not None]
    rule_ = {}
    reason = None
    if rows > 0 and len(present) == rows:
        rule_["not_null"] = True
    if pa.types.is_integer(arrow_type) or pa.types.is_floating(arrow_type):
        ranged = [v for v in present if not (isinstance(v, float) and not math.isfinite(v))]
        if ranged and all(a <= b for a, b in zip(ranged, ranged[1:])) and min(ranged) < max(ranged):
            reason = "monotonic_range_omitted"
        else:
            rule_["min"] = min(ranged) if ranged else None
            rule_["max"] = max(ranged) if ranged else None
    if pa.types.is_string(arrow_type) and 0 < len(set(present)) <= max_categories:
        rule_["allowed"] = sorted(set(present), key=lambda text: text.encode())
    return rule_, reason


def test_observations_match_a_model_across_batches(qv):
    rng = random.Random(11)
    rows = 6000
    rising = sorted(rng.randrange(10**6) for _ in range(rows))
    columns = {
        "rising": (rising, pa.int64()),
        "dips_at_the_end": (rising[:-1] + [rising[0]], pa.int64()),
        "ids": (rng.sample(range(-10**9, 10**9), rows), pa.int64()),
        "ids_with_null": (rng.sample(range(10**9), rows - 1) + [None], pa.int64()),
        "bytes": ([rng.randrange(256) for _ in range(rows)], pa.uint8()),
        "floats": ([rng.choice([math.nan, math.inf, -math.inf, None, rng.uniform(-1, 1)]) for _ in range(rows)],
                   pa.float64()),
        "few_texts": ([rng.choice(["b", "a", "B", "é", None]) for _ in range(rows)], pa.string()),
        "texts_over": ([rng.choice("abcdef") for _ in range(rows)], pa.large_string()),
        "late_sixth": (["x", "y", "z", "w", "v"] * (rows // 5 - 1) + ["x"] * 4 + ["late"], pa.string_view()),
    }
    table = pa.table({name: pa.array(values, t) for name, (values, t) in columns.items()})
    sizes = [rng.randrange(0, 700) for _ in range(8)]
    for memory in (None, 256 * 1024):
        options = {} if memory is None else {"max_memory_bytes": memory}
        draft = qv.suggest_arrow(rebatched(table, sizes), infer_uniqueness=True, infer_categories=True,
                                 max_categories=5, **options)
        reasons = []
        for name, (values, arrow_type) in columns.items():
            want, reason = modelled_rule(values, arrow_type, rows, 5)
            want["type"] = rule(draft, name)["type"]
            assert rule(draft, name) == want, name
            if reason:
                reasons.append({"column": name, "reason": reason})
        assert draft["suggested_from"]["review"] == reasons
        unique = [name for name, (values, _) in columns.items() if len(set(values)) == rows and None not in values]
        assert draft["dataset_rules"]["distinct_ratio"] == {name: {"min": 1.0} for name in unique}
        assert draft["suggested_from"]["dataset_fingerprint"] == qv.fingerprint_arrow(table)


@pytest.mark.parametrize("half_row,error", [(1, "SchemaError"), (4999, "ResourceLimitError")])
def test_the_first_failing_cell_in_row_order_decides(qv, half_row, error):
    """Column `s` runs out of budget some hundred rows in; column `h` meets its first Float16 value at
    `half_row`. Whichever cell comes first in row-major order gives the error, also within one batch."""
    rows = 5000
    table = pa.table({
        "s": pa.array([f"{i:05d}" + "y" * 200 for i in range(rows)]),
        "h": pa.array([None] * half_row + [1.0] + [None] * (rows - half_row - 1), pa.float16()),
    })
    with pytest.raises(getattr(qv, error)):
        qv.suggest_arrow(table, infer_uniqueness=True, max_memory_bytes=128 * 1024, max_temp_bytes=0)
