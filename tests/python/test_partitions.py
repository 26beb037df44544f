"""check_partitions_arrow: partitions of one dataset checked together, against check_arrow over the same rows."""
import inspect
import json
import random

import pyarrow as pa
import pytest

V2 = "quorvalent.contract.v2"
SCHEMA = pa.schema([("id", pa.int64()), ("name", pa.string()), ("score", pa.float64())])

ROW_LOCAL = {
    "columns": {"id": {"not_null": True, "min": 1, "max": 70}, "name": {"pattern": "^[a-c]$"},
                "score": {"min": 0, "max": 2}},
    "row_rules": [{"name": "r", "compare": {"left": {"column": "score"}, "op": "lt", "right": {"literal": 1.5},
                                            "nulls": "skip"}}],
}
# Rules that need the whole dataset: duplicates across partitions, a dataset total, a row-count range.
WHOLE_DATASET = {
    "columns": {"id": {"unique": True}, "name": {"allowed": ["a", "b"]}},
    "dataset_rules": {"row_count": {"max": 50}, "sum": [{"name": "s", "column": "score", "max": 10}]},
}


def contract(members, **extra):
    return json.dumps({"version": V2, **members, **extra})


def random_table(rng, n):
    ids = [rng.choice([None, *range(0, 80)]) for _ in range(n)]
    names = [rng.choice([None, "a", "b", "c", "zz"]) for _ in range(n)]
    scores = [rng.choice([None, 0.5, 1.0, 1.7, 2.5, -1.0]) for _ in range(n)]
    return pa.table([pa.array(ids, pa.int64()), pa.array(names), pa.array(scores)], schema=SCHEMA)


def random_partitions(rng, table):
    """The table cut at random points (empty partitions included), each partition in batches of random size."""
    cuts = sorted(rng.randint(0, table.num_rows) for _ in range(rng.randint(0, 6)))
    bounds = [0, *cuts, table.num_rows]
    parts = []
    for start, end in zip(bounds, bounds[1:]):
        part = table.slice(start, end - start)
        batches = part.to_batches(max_chunksize=rng.randint(1, 8)) if part.num_rows else []
        parts.append(pa.Table.from_batches(batches, schema=SCHEMA))
    return parts


def without_metrics(report):
    return {k: v for k, v in report.items() if k != "metrics"}


@pytest.mark.parametrize("members", [ROW_LOCAL, WHOLE_DATASET], ids=["row_local", "whole_dataset"])
def test_report_equals_check_arrow_over_the_concatenated_rows(qv, members):
    rng = random.Random(11)
    for max_findings in (3, 1000):
        document = contract(members, max_findings=max_findings)
        for _ in range(8):
            table = random_table(rng, rng.randint(0, 60))
            for threads in (None, 1, 3, 64):
                parts = random_partitions(rng, table)
                # The same batches in one stream: findings come batch by batch, so the cap keeps the same ones.
                whole = pa.Table.from_batches([b for p in parts for b in p.to_batches()], schema=SCHEMA)
                expected = qv.check_arrow(whole, document)
                got = qv.check_partitions_arrow(parts, document, threads=threads)
                assert without_metrics(got) == without_metrics(expected)
                assert set(got["metrics"]) == set(expected["metrics"])


@pytest.mark.parametrize("name", ["check_partitions_arrow", "check_partitions_with_evidence_arrow"])
def test_signature_and_docstring(qv, name):
    function = getattr(qv, name)
    assert function.__text_signature__ == (
        "(sources, contract_json, max_memory_bytes=..., max_temp_bytes=..., max_output_records=..., "
        "max_samples=..., threads=None, references=...)")
    assert not function.__doc__
    assert list(inspect.signature(function).parameters)[:2] == ["sources", "contract_json"]


def notes(error):
    return getattr(error, "__notes__", [])


TABLE = pa.table({"id": [1, 2]}, schema=pa.schema([("id", pa.int64())]))
SCHEMA_ID = pa.schema([("id", pa.int64())])
GOOD = contract({"columns": {"id": {"min": 0}}})
UNIQUE = contract({"columns": {"id": {"unique": True}}})


@pytest.mark.parametrize("args,kwargs,error,message,note_or_code", [
    (("abc", GOOD), {}, TypeError, None, "while processing 'sources'"),
    (([TABLE], GOOD), {"max_samples": None}, TypeError, None, "while processing 'max_samples'"),
    (([TABLE], GOOD), {"threads": -1}, OverflowError, None, "while processing 'threads'"),
    (([], GOOD), {}, "ContractError", "^At least one partition is required$", "QV_CONTRACT_INVALID_JSON"),
    (([], GOOD), {"references": [("a", TABLE), ("a", TABLE)]}, "ContractError",
     "^Reference dataset `a` was bound more than once$", "QV_REFERENCE_UNBOUND"),
    (([TABLE], GOOD), {"threads": 0}, "ContractError", "^threads must be at least 1$", "QV_CONTRACT_INVALID_JSON"),
    (([TABLE], "{"), {"threads": 0}, "QuorValentError", "^(?!threads)", None),
    (([TABLE], GOOD), {"references": [("dim", TABLE)]}, "ContractError",
     "^No reference rule uses the bound reference datasets$", "QV_REFERENCE_UNBOUND"),
    (([TABLE], UNIQUE), {"references": [("dim", TABLE)]}, "ContractError",
     r"^No reference rule uses the bound dataset\(s\): dim$", "QV_REFERENCE_UNBOUND"),
])
def test_errors(qv, args, kwargs, error, message, note_or_code):
    cls = getattr(qv, error) if isinstance(error, str) else error
    with pytest.raises(cls, match=message) as info:
        qv.check_partitions_arrow(*args, **kwargs)
    if isinstance(error, str):
        assert note_or_code is None or info.value.code == note_or_code
    elif hasattr(info.value, "add_note"):
        assert note_or_code in notes(info.value)


def test_threads_none_behaves_as_omitted(qv):
    parts = [TABLE, TABLE.slice(0, 0), TABLE]
    assert without_metrics(qv.check_partitions_arrow(parts, GOOD, threads=None)) == without_metrics(
        qv.check_partitions_arrow(parts, GOOD))


@pytest.mark.parametrize("later_schema", [
    pa.schema([("id", pa.int32())]),                                # another type
    pa.schema([pa.field("id", pa.int64(), nullable=False)]),      # nullability
    pa.schema([("other", pa.int64())]),                             # the contract's column missing
    pa.schema([("id", pa.int64())], metadata={"k": "v"}),           # schema metadata
])
def test_differing_partition_schema_refused_before_any_batch_is_read(qv, later_schema):
    reads = []

    def batches(name, schema):
        reads.append(name)
        yield pa.record_batch([pa.array([1, 2], schema.field(0).type)], schema=schema)

    first = pa.RecordBatchReader.from_batches(SCHEMA_ID, batches("first", SCHEMA_ID))
    second = pa.RecordBatchReader.from_batches(later_schema, batches("second", later_schema))
    third = pa.RecordBatchReader.from_batches(SCHEMA_ID, batches("third", SCHEMA_ID))
    with pytest.raises(qv.SchemaError) as info:
        qv.check_partitions_arrow([first, second, third], GOOD)
    assert str(info.value) == "Schemas differ; partition schema differs from the schema used to compile the contract"
    assert info.value.code == "QV_SCHEMA_MISMATCH"
    assert reads == []


def test_rows_are_numbered_across_partitions(qv):
    parts = [pa.table({"id": [5, 6, 7]}), pa.table({"id": pa.array([], pa.int64())}), pa.table({"id": [-1, 3]})]
    report = qv.check_partitions_arrow(parts, GOOD, threads=8)
    assert [(f["rule"], f["row"]) for f in report["findings"]] == [("min", 3)]
    assert report["rows"] == 5 and report["references"] == [] and report["mode"] == "rules_only"
    assert report["contract_source_digest"] == qv.check_arrow(parts[0], GOOD)["contract_source_digest"]


@pytest.mark.parametrize("fault,index,message", [
    ("logic", 1, "a scoped thread panicked"),
    ("memory", 0, "a scoped thread panicked"),
    ("spawn", 1, "failed to spawn thread"),
])
def test_faulting_workers_raise_the_internal_failure(qv, qvtest, fault, index, message):
    parts = [pa.table({"id": [i, -i]}) for i in range(6)]
    with pytest.raises(BaseException) as info:
        qvtest.check_partitions_with_fault(fault, index, parts, GOOD, threads=3)
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith(message)
    # The interpreter and the module stay usable, and the switch is off again.
    assert qvtest.check_partitions_with_fault("logic", 99, parts, GOOD, threads=3)["violation_count"] == 5
    assert qv.check_partitions_arrow(parts, GOOD, threads=3)["violation_count"] == 5
