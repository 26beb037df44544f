"""check_arrow, validate_arrow, validate_fast_arrow and benchmark_check_arrow from Python: the report member by
member over a multi-batch stream, digests against independent computations, spilling, the argument-error table,
failure paths that must leave no temporary directory behind, and a producer that is not pyarrow."""
import inspect
import json
import math
import os

import blake3
import pyarrow as pa
import pytest

import encoding_oracle as oracle
from conftest import peer_module
from test_contract import expected_digest
from test_plan import plan_digest, text, u64

V1 = "quorvalent.contract.v1"
V2 = "quorvalent.contract.v2"
NAN = float("nan")


def contract(version=V2, **members):
    return json.dumps({"version": version, **members})


def two_batches():
    """Batches of 3 and 5 rows; `extra` is not contracted, so the kernels' columns are at 0, 2 and 3."""
    schema = pa.schema([("id", pa.int64()), ("extra", pa.int32()), ("name", pa.string()), ("score", pa.float64())])
    first = pa.record_batch([pa.array([1, 2, 3]), pa.array([0, 0, 0], pa.int32()), pa.array(["a", "b", None]),
                             pa.array([0.5, NAN, 2.0])], schema=schema)
    second = pa.record_batch([pa.array([4, 2, None, 7, 8]), pa.array([0] * 5, pa.int32()),
                              pa.array(["a", "zz", "c", "d", "e"]), pa.array([None, 1.0, -1.0, 0.1, 3.0])],
                             schema=schema)
    return pa.Table.from_batches([first, second])


COLUMNS = {
    "id": {"not_null": True, "unique": True, "min": 1, "max": 7},
    "name": {"pattern": "^[a-z]$", "allowed": ["a", "b", "c", "d", "e"]},
    "score": {"min": 0, "max": 2},
}
# Batch by batch, kernel by kernel in schema order, cells in order; the unique duplicates at the end of data.
EXPECTED_FINDINGS = [
    ("nan", "score", 1, "NaN value is not allowed"),
    ("not_null", "id", 5, "Null value is not allowed"),
    ("max", "id", 7, "Value is above the compiled maximum"),
    ("pattern", "name", 4, "Value does not match the required pattern"),
    ("allowed", "name", 4, "Value is not in the allowlist"),
    ("min", "score", 5, "Value is below the compiled minimum"),
    ("max", "score", 7, "Value is above the compiled maximum"),
    ("unique", "id", 4, "Duplicate value detected"),
]


def findings_of(report):
    return [(f["rule"], f["column"], f["row"], f["message"]) for f in report["findings"]]


def without_metrics(report):
    return {k: v for k, v in report.items() if k != "metrics"}


def keys_sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value, key=lambda k: k.encode()) and all(
            keys_sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted_everywhere(v) for v in value)
    return True


def test_report_members_over_two_batches(qv):
    table = two_batches()
    report = qv.check_arrow(table, contract(columns=COLUMNS))
    assert findings_of(report) == EXPECTED_FINDINGS
    assert report["violation_count"] == 8 and report["valid"] is False and report["truncated"] is False
    assert report["rows"] == 8 and report["mode"] == "rules_only" and report["references"] == []
    # Non-null values per kernel (a NaN is a value); the kernels' schema positions skip `extra`.
    assert report["evaluated_columns"] == [7, 7, 7]
    assert report["evaluated_indices"] == [0, 2, 3]
    assert report["resources"] == {"max_memory_bytes": 536870912, "max_output_records": 100000,
                                   "max_samples": 100, "max_temp_bytes": 4294967296}
    metrics = report["metrics"]
    assert metrics["capacity_growth_events"] == 0 and metrics["peak_memory_bytes"] > 0
    assert list(report) == sorted(report) and keys_sorted_everywhere(report)
    assert len(report) == 14


def test_digests_match_independent_computations(qv):
    table = pa.table({"id": pa.array([1, None], pa.int64())})
    document = {"version": V2, "columns": {"id": {"not_null": True}}}
    report = qv.check_arrow(table, json.dumps(document, indent=2))
    assert report["contract_source_digest"] == expected_digest(document, "v2")
    schema_text = "qv-schema-v1:" + blake3.blake3(b"quorvalent:schema:v1\0" +
                                                 oracle.schema_digest_v2(table.schema)).hexdigest()
    assert report["schema_digest"] == schema_text
    kernel = u64(0) + text("id") + b"\x04" + bytes([0, 1, 0, 0, 0]) + b"\0\0\0\0"
    body = u64(100) + kernel + u64(0) + b"\0" + u64(0) * 4
    assert report["compiled_plan_digest"] == plan_digest(True, table.schema, body)
    # Whitespace and member order do not change the source digest.
    reordered = '{"columns":{"id":{"not_null":true}},"version":"%s"}' % V2
    assert qv.check_arrow(table, reordered)["contract_source_digest"] == report["contract_source_digest"]
    v1 = qv.check_arrow(table, json.dumps({"version": V1, "columns": {"id": {"not_null": True}}}))
    assert v1["compiled_plan_digest"].startswith("qv-plan-v1:")
    assert v1["contract_source_digest"].startswith("qv-contract-v1:")
    assert findings_of(v1) == [("not_null", "id", 1, "Null value is not allowed")]


def test_empty_streams_and_absent_columns(qv):
    empty = pa.table({"id": pa.array([], pa.int64())})
    report = qv.check_arrow(empty, contract(columns={"id": {"not_null": True, "unique": True}}))
    assert report["rows"] == 0 and report["evaluated_columns"] == [0] and report["valid"] is True
    no_batches = pa.RecordBatchReader.from_batches(empty.schema, [])
    assert without_metrics(qv.check_arrow(no_batches, contract(columns={"id": {"min": 0}}))) | {
        "contract_source_digest": None} == without_metrics(qv.check_arrow(empty, contract(columns={"id": {"min": 0}}))) | {
        "contract_source_digest": None}
    absent = qv.check_arrow(pa.table({"x": [1]}), contract(columns={"id": {}}))
    assert absent["evaluated_columns"] == [] and absent["evaluated_indices"] == [] and absent["findings"] == []


@pytest.mark.parametrize("max_samples,max_findings,kept", [(100, 1000, 100), (1000, 100, 100), (0, 100, 0),
                                                            (100, 0, 0), (1000, 1000, 250)])
def test_findings_cap_is_the_smaller_of_the_two(qv, max_samples, max_findings, kept):
    table = pa.table({"c": pa.array([None] * 250, pa.int64())})
    report = qv.check_arrow(table, contract(columns={"c": {"not_null": True}}, max_findings=max_findings),
                            max_samples=max_samples)
    assert report["violation_count"] == 250 and len(report["findings"]) == kept
    assert [f["row"] for f in report["findings"]] == list(range(kept))
    assert report["truncated"] is (kept < 250)
    assert report["resources"]["max_samples"] == max_samples


def test_spilled_and_in_memory_reports_agree(qv):
    n = 200_000
    ids = pa.array([(i * 7919) % (n // 2) for i in range(n)], pa.int64())
    names = pa.array([f"k{i % 70_000}" for i in range(n)])
    table = pa.table({"id": ids, "name": names})
    document = contract(columns={"id": {"unique": True}, "name": {"unique": True}})
    # A store spills only when memory runs short, whatever the hint.
    spilled = qv.check_arrow(table, document, max_memory_bytes=1 << 20)
    in_memory = qv.check_arrow(table, document, row_count_hint=1000)
    assert spilled["metrics"]["spill_bytes"] > 0 and spilled["metrics"]["exact_runs"] > 1
    assert in_memory["metrics"]["spill_bytes"] == 0 and in_memory["metrics"]["exact_runs"] == 0
    assert without_metrics(spilled) | {"resources": None} == without_metrics(in_memory) | {"resources": None}
    assert spilled["violation_count"] == (n - n // 2) + (n - 70_000)
    # The first sampled duplicates: the smallest values, each at its second occurrence.
    first = spilled["findings"][0]
    assert (first["rule"], first["column"], first["row"]) == ("unique", "id", n // 2)
    assert spilled["metrics"]["peak_temp_bytes"] > 0
    # A memory limit too small for the buffers the hint asks for makes the stores spill instead of failing.
    limit = 1 << 21
    squeezed = qv.check_arrow(table, document, row_count_hint=n, max_memory_bytes=limit)
    assert squeezed["metrics"]["spill_bytes"] > 0 and squeezed["metrics"]["peak_memory_bytes"] <= limit
    assert squeezed["resources"]["max_memory_bytes"] == limit
    assert without_metrics(squeezed) | {"resources": None} == without_metrics(in_memory) | {"resources": None}


def test_memory_refused_for_a_finding_stops_the_run(qv):
    table = pa.table({"c": pa.array([None] * 10, pa.int64())})
    with pytest.raises(qv.ResourceLimitError) as info:
        qv.check_arrow(table, contract(columns={"c": {"not_null": True}}), max_memory_bytes=100)
    assert info.value.code == "QV_RESOURCE_LIMIT" and info.value.resource == "memory"
    assert info.value.limit_bytes == 100


def test_uncontracted_field_without_a_digest_encoding_fails_after_reading(qv):
    table = pa.table({"id": [1, 2], "h": pa.array([1, 2], pa.float16())})
    with pytest.raises(qv.SchemaError) as info:
        qv.check_arrow(table, contract(columns={"id": {"not_null": True}}))
    assert str(info.value) == "Unsupported Arrow type `Float16` for canonical fingerprinting"
    assert info.value.code == "QV_UNSUPPORTED_TYPE"


def delta_contract(**rule):
    return contract(columns={}, dataset_rules={"row_count_delta": [
        {"name": "growth", "against_reference": "yesterday", **rule}]})


def test_row_count_delta_and_bound_datasets(qv):
    today = pa.table({"x": list(range(15))})
    yesterday = pa.table({"x": list(range(10))})
    report = qv.check_arrow(today, delta_contract(max_ratio=0.2), references=[("yesterday", yesterday)])
    assert [(f["rule"], f["column"], f["row"]) for f in report["findings"]] == [("row_count_delta", "$dataset", None)]
    assert qv.check_arrow(today, delta_contract(max_ratio=0.5), references=[("yesterday", yesterday)])["valid"]
    with pytest.raises(qv.ContractError) as info:
        qv.check_arrow(today, delta_contract(max_ratio=0.5))
    assert info.value.code == "QV_REFERENCE_UNBOUND" and info.value.path == "$.dataset_rules.row_count_delta[growth]"
    # Datasets no rule uses are refused, named in byte order.
    with pytest.raises(qv.ContractError, match=r"^No reference rule uses the bound dataset\(s\): B, a$") as info:
        qv.check_arrow(today, contract(columns={}), references=[("a", yesterday), ("B", yesterday)])
    assert info.value.code == "QV_REFERENCE_UNBOUND" and getattr(info.value, "path", None) is None
    with pytest.raises(qv.ContractError, match="^Row count rule `growth` needs a dataset bound to `yesterday`$"):
        qv.benchmark_check_arrow(today, delta_contract(max_ratio=0.5))


def test_the_check_functions_agree(qv):
    document = contract(columns=COLUMNS)
    base = qv.check_arrow(two_batches(), document)
    for report in (qv.validate_arrow(two_batches(), document), qv.validate_fast_arrow(two_batches(), document),
                   qv.check_arrow(two_batches(), document, threads=None),
                   qv.check_arrow(two_batches(), document, threads=4)):
        assert without_metrics(report) == without_metrics(base)
    bench = qv.benchmark_check_arrow(two_batches(), document)
    assert list(bench) == ["native_elapsed_ns", "report"]
    assert isinstance(bench["native_elapsed_ns"], int) and bench["native_elapsed_ns"] >= 0
    expected = {k: v for k, v in without_metrics(base).items() if k != "contract_source_digest"}
    assert without_metrics(bench["report"]) == expected
    empty = qv.benchmark_check_arrow(two_batches().slice(0, 0), document)
    assert empty["report"]["rows"] == 0
    with pytest.raises(qv.ResourceLimitError):
        qv.benchmark_check_arrow(two_batches(), document, max_memory_bytes=10)


def test_a_producer_that_is_not_pyarrow(qv):
    pl = peer_module("polars")
    frame = pl.DataFrame({"id": [1, 2, None, 2], "name": ["a", "b", "c", "zz"]})
    report = qv.check_arrow(frame, contract(columns={"id": {"not_null": True, "unique": True},
                                                     "name": {"allowed": ["a", "b", "c"]}}))
    assert [(f["rule"], f["column"], f["row"]) for f in report["findings"]] == [
        ("not_null", "id", 2), ("allowed", "name", 3), ("unique", "id", 3)]


SIGNATURES = {
    "check_arrow": "(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
                   "max_output_records=..., max_samples=..., threads=None, references=...)",
    "validate_arrow": "(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
                      "max_output_records=..., max_samples=..., references=...)",
    "validate_fast_arrow": "(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
                           "max_temp_bytes=..., max_output_records=..., max_samples=..., references=...)",
    "benchmark_check_arrow": "(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
                             "max_temp_bytes=...)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signatures_and_docstrings(qv, name):
    function = getattr(qv, name)
    assert function.__text_signature__ == SIGNATURES[name]
    if name == "benchmark_check_arrow":
        assert function.__doc__ == ("Internal release-gate hook: compile outside the timer, then measure exactly\n"
                                    "the same native execution path used by `check_arrow`.")
    else:
        assert not function.__doc__
    parameters = list(inspect.signature(function).parameters)
    assert parameters[:2] == ["source", "contract_json"]


def notes(error):
    return getattr(error, "__notes__", [])


GOOD = contract(columns={"id": {"not_null": True}})
TABLE = pa.table({"id": [1, 2]})

# (arguments, keyword arguments, exception, message pattern, note)
ARGUMENT_ERRORS = [
    ((TABLE,), {}, TypeError, r"^check_arrow\(\) missing 1 required positional argument: 'contract_json'$", None),
    ((TABLE, GOOD), {"threads": 0}, "ContractError", "^threads must be at least 1$", None),
    ((TABLE, GOOD), {"max_memory_bytes": None}, TypeError, "cannot be interpreted as an integer",
     "while processing 'max_memory_bytes'"),
    ((TABLE, GOOD), {"max_samples": -1}, OverflowError, "negative", "while processing 'max_samples'"),
    ((TABLE, 5), {}, TypeError, "^'int' object is not an instance of 'str'", "while processing 'contract_json'"),
    ((5, GOOD), {}, TypeError, "^Expected instance of pyarrow.lib.RecordBatchReader, got int",
     "while processing 'source'"),
    ((TABLE, GOOD), {"references": "ab"}, TypeError, ".", "while processing 'references'"),
    ((TABLE, GOOD), {"references": [("a", TABLE, 1)]}, ValueError,
     "^expected tuple of length 2, but got tuple of length 3", "while processing 'references'"),
    ((TABLE, GOOD), {"bogus": 1}, TypeError, r"^check_arrow\(\) got an unexpected keyword argument 'bogus'$", None),
    # A contract error wins over the threads refusal; a repeated reference name wins over the contract.
    ((TABLE, "{"), {"threads": 0}, "ContractError", "^Invalid contract JSON", None),
    ((TABLE, "{"), {"references": [("a", TABLE), ("a", TABLE)]}, "ContractError",
     "^Reference dataset `a` was bound more than once$", None),
]


@pytest.mark.parametrize("args,kwargs,exception,message,note", ARGUMENT_ERRORS)
def test_argument_errors(qv, args, kwargs, exception, message, note):
    cls = getattr(qv, exception) if isinstance(exception, str) else exception
    with pytest.raises(cls, match=message) as info:
        qv.check_arrow(*args, **kwargs)
    if note is not None and hasattr(info.value, "add_note"):
        assert note in notes(info.value)
    if isinstance(exception, str):
        assert info.value.code in ("QV_CONTRACT_INVALID_JSON", "QV_REFERENCE_UNBOUND")
    assert qv.check_arrow(TABLE, GOOD, row_count_hint=None)["valid"]


CONTRACT_ERRORS = [
    (contract(columns={"id": {"min": "x"}}), "ContractError"),
    (contract(columns={"id": {"bogus": 1}}), "ContractError"),
    (contract(columns={"id": {"type": "utf8"}}), "ContractError"),
    (contract(status="draft", columns={}), "ContractError"),
]


@pytest.mark.parametrize("document,cls", CONTRACT_ERRORS)
def test_contract_errors_keep_their_code_and_path(qv, qvtest, document, cls):
    with pytest.raises(qvtest.ContractError) as expected:
        qvtest.plan_digests(document, TABLE)
    with pytest.raises(getattr(qv, cls)) as info:
        qv.validate_arrow(TABLE, document)
    assert (info.value.code, getattr(info.value, "path", None), str(info.value)) == (
        expected.value.code, getattr(expected.value, "path", None), str(expected.value))


def test_failures_leave_no_temporary_directory(qv, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    n = 50_000
    table = pa.table({"id": pa.array(range(n), pa.int64()), "h": pa.array([1] * n, pa.float16())})
    unique = contract(columns={"id": {"unique": True}})
    cases = [
        (qv.SchemaError, dict(max_memory_bytes=1 << 19)),                 # digest refused after spilling
        (qv.ResourceLimitError, dict(max_memory_bytes=1 << 19, max_temp_bytes=4096)),  # spill refused
        (qv.ResourceLimitError, dict(max_memory_bytes=4096)),             # store memory refused
        (qv.ContractError, dict(references=[("left", TABLE)])),          # leftover dataset
    ]
    for cls, kwargs in cases:
        with pytest.raises(cls):
            qv.check_arrow(table, unique, **kwargs)
        assert list(tmp_path.iterdir()) == [], kwargs
    ok = qv.check_arrow(table.select(["id"]), unique, max_memory_bytes=1 << 19)
    assert ok["metrics"]["spill_bytes"] > 0 and list(tmp_path.iterdir()) == []
    assert math.isfinite(ok["metrics"]["peak_memory_bytes"]) and os.environ["TMPDIR"] == str(tmp_path)


def every_rule_table():
    schema = pa.schema([("id", pa.int64()), ("amount", pa.float64()), ("qty", pa.int64()), ("flag", pa.bool_()),
                        ("day", pa.int64()), ("a", pa.int64()), ("b", pa.int64())])
    columns = {
        "id": [1, 2, 3, 4, 5, 5, 7, 8], "amount": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 200.0],
        "qty": [1, 0, 2, 1, 1, 1, None, 1], "flag": [True, True, False, False, False, False, False, False],
        "day": [1, 2, 3, 4, 5, 6, 8, 9], "a": [None, None, None, 1, None, None, None, None],
        "b": [None, None, None, 1, None, None, None, None],
    }
    table = pa.table(columns, schema=schema)
    return pa.Table.from_batches(table.slice(0, 3).to_batches() + table.slice(3).to_batches())


EVERY_RULE = {
    "columns": {"id": {"unique": True}, "amount": {"min": 1.5}, "qty": {"not_null": True}},
    "row_rules": [
        {"name": "r1", "compare": {"left": {"column": "amount"}, "op": "lte", "right": {"literal": 100}}},
        {"name": "r2", "when": {"left": {"column": "flag"}, "op": "eq", "right": {"literal": True}},
         "assert": {"column": "qty", "min": 1}},
    ],
    "dataset_rules": {
        "row_count": {"min": 10},
        "null_ratio": {"qty": {"max": 0.0}},
        "distinct_count": {"flag": {"min": 3}},
        "distinct_ratio": {"id": {"min": 1.0}},
        "composite_unique": [{"name": "cu", "columns": ["id", "flag"]}],
        "monotonicity": [{"name": "mono", "column": "id", "direction": "strictly_increasing"}],
        "gap_detection": [{"name": "gap", "column": "day", "expected_step": 1}],
        "mutually_exclusive": [{"name": "mx", "columns": ["a", "b"], "mode": "at_most_one"}],
        "sum": [{"name": "s", "column": "qty", "max": 3}],
        "mean": [{"name": "m", "column": "amount", "max": 10}],
        "std_dev": [{"name": "sd", "column": "qty", "max": 0.1}],
        "conditional_unique": [{"name": "cq", "columns": ["id"],
                                "when": {"left": {"column": "flag"}, "op": "eq", "right": {"literal": False}}}],
        "row_count_delta": [{"name": "rd", "against_reference": "yesterday", "max_ratio": 0.5}],
        "references": [{"name": "fk", "columns": ["day"], "reference": "days", "reference_columns": ["day"]}],
        "balance_equal": [{"name": "bal", "left_column": "amount", "right_column": "qty"}],
        "max_dominant_value_ratio": [{"name": "dom", "column": "flag", "max": 0.5}],
    },
}
# The distinct rules go column by column in schema order: `id` (distinct_ratio) before `flag` (distinct_count).
END_ORDER = ["balance_equal", "max_dominant_value_ratio", "mean", "std_dev", "sum", "gap_detection", "row_count",
             "null_ratio", "distinct_ratio", "distinct_count", "composite_unique", "conditional_unique"]


def test_every_rule_kind_in_phase_order(qv, qvtest):
    document = contract(**EVERY_RULE)
    yesterday = pa.table({"x": [1, 2, 3, 4]})
    days = pa.table({"day": pa.array([1, 2, 3, 4, 5, 6, 7, 8, 8, None], pa.int64())})  # no 9
    bound = [("yesterday", yesterday), ("days", days)]
    report = qv.check_arrow(every_rule_table(), document, references=bound)
    found = [tuple(f.values()) for f in ({k: f[k] for k in ("rule", "column", "row")} for f in report["findings"])]
    # The dataset rules alone, run batch by batch and evaluated at the end: their per-row findings all fall in
    # the second batch (after its kernels and row rules), their verdicts come after the unique and delta phases.
    dataset_only = dict(EVERY_RULE, dataset_rules={k: v for k, v in EVERY_RULE["dataset_rules"].items()
                                                   if k != "references"})
    dataset = [tuple(f[:3]) for f in qvtest.rule_run(every_rule_table(), contract(**dataset_only))["findings"]]
    per_row = [f for f in dataset if f[0] in ("mutually_exclusive", "monotonicity")]
    verdicts = dataset[len(per_row):]
    assert sorted(per_row) == [("monotonicity", "id", 5), ("mutually_exclusive", "$dataset", 3)]
    assert [f[0] for f in verdicts] == END_ORDER
    assert found == [("min", "amount", 0), ("conditional", "qty", 1),
                     ("not_null", "qty", 6), ("compare", "amount", 7), *per_row,
                     ("unique", "id", 5), ("references", "day", 7), ("row_count_delta", "$dataset", None),
                     *verdicts]
    messages = {f["rule"]: f["message"] for f in report["findings"]}
    assert messages["compare"] == "Relational rule `r1` failed"
    assert messages["conditional"] == "Conditional rule `r2` failed `min`"
    assert report["violation_count"] == len(found) and report["evaluated_columns"] == [8, 8, 7]
    # A budget so small that the stores spill runs of a few entries gives the same report.
    assert report["references"] == [{
        "checked_distinct_keys": 8, "missing_distinct_keys": 1, "name": "fk", "reference": "days",
        "reference_distinct_keys": 8, "reference_fingerprint": qv.fingerprint_arrow(days, "v2"),
        "reference_rows": 10}]
    spilled = qv.check_arrow(every_rule_table(), document, max_memory_bytes=16384,
                             references=[("yesterday", yesterday), ("days", days)])
    assert spilled["metrics"]["exact_runs"] > 0
    assert spilled.pop("resources")["max_memory_bytes"] == 16384
    assert without_metrics(spilled) == {k: v for k, v in without_metrics(report).items() if k != "resources"}
