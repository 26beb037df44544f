"""Reference rules against datasets bound by name: distinct and missing keys against Python set arithmetic,
the reference fingerprint against fingerprint_arrow, one read of each stream, errors, and temporary files."""
import json
import os
import random
import struct

import pyarrow as pa
import pytest

MIB = 1 << 20


def contract(references=(), row_count_delta=()):
    rules = {}
    if references:
        rules["references"] = list(references)
    if row_count_delta:
        rules["row_count_delta"] = list(row_count_delta)
    return json.dumps({"version": "quorvalent.contract.v2", "columns": {}, "dataset_rules": rules})


def fk(name, columns, reference, reference_columns, nulls=None):
    rule = {"name": name, "columns": columns, "reference": reference, "reference_columns": reference_columns}
    if nulls:
        rule["nulls"] = nulls
    return rule


class CountingReader:
    """A RecordBatchReader over batches that counts how many batches were pulled from it."""

    def __init__(self, batches, schema, fail_at=None):
        self.pulled = 0
        self.batches = batches
        self.schema = schema
        self.fail_at = fail_at

    def reader(self):
        def generate():
            for i, batch in enumerate(self.batches):
                if i == self.fail_at:
                    raise OSError("reference source went away")
                self.pulled += 1
                yield batch
        return pa.RecordBatchReader.from_batches(self.schema, generate())


def batches_of(table, size):
    return table.to_batches(max_chunksize=size)


def run(qv, document, data, references, max_samples=100, max_memory=256 * MIB, max_temp=1 << 32, hint=None):
    """check_arrow, with the findings as (rule, column, row, message) tuples."""
    report = qv.check_arrow(data, document, row_count_hint=hint, max_memory_bytes=max_memory,
                            max_temp_bytes=max_temp, max_samples=max_samples, references=references)
    report["findings"] = [(f["rule"], f["column"], f["row"], f["message"]) for f in report["findings"]]
    return report


def random_keys(rng, n, null_rate):
    ids = [None if rng.random() < null_rate else rng.randrange(30000) for _ in range(n)]
    tags = [None if rng.random() < null_rate else rng.choice(["a", "b", "ccccccccccccccccc", ""]) for _ in range(n)]
    return pa.table({"id": pa.array(ids, pa.int64()), "tag": pa.array(tags, pa.utf8())})


def key_tuples(table, columns):
    rows = zip(*(table.column(c).to_pylist() for c in columns))
    return [row if None not in row else None for row in rows]


@pytest.mark.parametrize("seed", [1, 2])
def test_spilling_sides_match_set_arithmetic_and_each_stream_is_read_once(qv, tmp_path, monkeypatch, seed):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    rng = random.Random(seed)
    ref = random_keys(rng, 40000, 0.05).rename_columns(["ref_id", "ref_tag"])
    checked = random_keys(rng, 25000, 0.05)
    ref_source = CountingReader(batches_of(ref, 6000), ref.schema)
    rules = [fk("by_pair", ["id", "tag"], "dim", ["ref_id", "ref_tag"]),
             fk("again", ["id", "tag"], "dim", ["ref_id", "ref_tag"])]
    out = run(qv, contract(rules), pa.RecordBatchReader.from_batches(checked.schema, batches_of(checked, 4096)),
              [("dim", ref_source.reader())], max_samples=50, max_memory=MIB, hint=1000)
    assert ref_source.pulled == len(ref_source.batches)

    ref_keys = {k for k in key_tuples(ref, ["ref_id", "ref_tag"]) if k is not None}
    keys = key_tuples(checked, ["id", "tag"])
    checked_keys = {k for k in keys if k is not None}
    missing = checked_keys - ref_keys
    expected = {"reference": "dim", "reference_fingerprint": qv.fingerprint_arrow(ref, "v2"),
                "reference_rows": ref.num_rows, "reference_distinct_keys": len(ref_keys),
                "checked_distinct_keys": len(checked_keys), "missing_distinct_keys": len(missing)}
    assert out["references"] == [{"name": "by_pair", **expected}, {"name": "again", **expected}]
    assert out["metrics"]["spill_bytes"] > 0 and out["metrics"]["exact_runs"] > 2
    assert out["violation_count"] == 2 * len(missing)

    # The first rule's missing keys, in the order of their key bytes (the id little-endian, then the text's
    # length and bytes), each at the first row it occurs in.
    first_row = {}
    for i, k in enumerate(keys):
        if k is not None:
            first_row.setdefault(k, i)
    order = sorted(missing, key=lambda k: (struct.pack("<q", k[0]), struct.pack("<Q", len(k[1].encode())),
                                           k[1].encode()))
    assert out["findings"] == [("references", "id", first_row[k], "Reference rule `by_pair` found a key absent "
                                "from `dim`") for k in order[:50]]
    assert os.listdir(tmp_path) == []


# One key column of a fixed-width type: every type's keys in the order of their cell bytes (little-endian, so
# negative numbers and -0.0 do not sort as numbers do), equal exactly when their bits are, in memory and spilled.
@pytest.mark.parametrize("arrow_type, checked_type, fmt, draw", [
    (pa.int64(), pa.int64(), "<q", lambda rng: rng.randrange(-3000, 3000)),
    (pa.int32(), pa.int32(), "<i", lambda rng: rng.randrange(-3000, 3000)),
    (pa.uint8(), pa.uint8(), "<B", lambda rng: rng.randrange(256)),
    (pa.float64(), pa.float64(), "<d", lambda rng: rng.choice([0.0, -0.0, 1.5, -1.5, float("inf")]) * rng.randrange(9)),
    (pa.date32(), pa.date32(), "<i", lambda rng: rng.randrange(-500, 3000)),
    (pa.timestamp("us", "UTC"), pa.timestamp("us"), "<q", lambda rng: rng.randrange(-(1 << 40), 1 << 40, 1 << 29)),
])
@pytest.mark.parametrize("nulls", [None, "reject"])
def test_one_fixed_width_key_column_orders_by_its_cell_bytes(qv, tmp_path, monkeypatch, arrow_type, checked_type,
                                                               fmt, draw, nulls):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    rng = random.Random(fmt + str(nulls))
    # About 30 null rows, so that the first 40 findings under `reject` hold missing keys too.
    values = [None if rng.random() < 0.001 else draw(rng) for _ in range(30000)]
    ref_values = [None if rng.random() < 0.03 else draw(rng) for _ in range(8000)]
    checked = pa.table({"k": pa.array(values, checked_type)})
    ref = pa.table({"rk": pa.array(ref_values, arrow_type)})
    document = contract([fk("fk", ["k"], "dim", ["rk"], nulls=nulls)])
    cells = [None if v is None else struct.pack(fmt, v) for v in values]
    ref_cells = {struct.pack(fmt, v) for v in ref_values if v is not None}
    first_row = {}
    for i, cell in enumerate(cells):
        if cell is not None:
            first_row.setdefault(cell, i)
    missing = sorted(set(first_row) - ref_cells)
    null_rows = [("references", "$dataset", i, "Reference rule `fk` rejects null keys")
                 for i, cell in enumerate(cells) if cell is None] if nulls else []
    want = null_rows + [("references", "k", first_row[cell], "Reference rule `fk` found a key absent from `dim`")
                        for cell in missing][:40 - len(null_rows[:40])]
    for memory in (MIB // 4, 256 * MIB):
        out = run(qv, document, pa.RecordBatchReader.from_batches(checked.schema, batches_of(checked, 3000)),
                  [("dim", pa.RecordBatchReader.from_batches(ref.schema, batches_of(ref, 3000)))], max_samples=40,
                  max_memory=memory)
        assert out["references"][0]["checked_distinct_keys"] == len(first_row)
        assert out["references"][0]["reference_distinct_keys"] == len(ref_cells)
        assert out["references"][0]["missing_distinct_keys"] == len(missing)
        assert out["findings"] == want[:40]
        assert out["violation_count"] == len(null_rows) + len(missing)
        assert (out["metrics"]["exact_runs"] > 0) == (memory < MIB)
    assert os.listdir(tmp_path) == []


def test_row_count_deltas_and_references_share_the_bound_datasets(qv):
    data = pa.table({"id": pa.array(range(110), pa.int64())})
    prev = pa.table({"id": pa.array(range(100), pa.int64())})
    document = contract([fk("fk", ["id"], "dim", ["id"])],
                        [{"name": "growth", "against_reference": "prev", "max_ratio": 0.05}])
    out = run(qv, document, data, [("prev", prev), ("dim", prev)])
    assert out["references"][0]["missing_distinct_keys"] == 10
    assert out["violation_count"] == 11
    assert out["findings"][-1] == ("row_count_delta", "$dataset", None,
                                   "Rule `growth` moved 0.1 against `prev` (110 rows against 100), "
                                   "which is above the maximum 0.05")


@pytest.mark.parametrize("document, references, error, code, message, path", [
    (contract([fk("orders_fk", ["id"], "dim", ["id"])]), [], "ContractError", "QV_REFERENCE_UNBOUND",
     "Reference rule `orders_fk` needs a dataset bound to `dim`", "$.dataset_rules.references[orders_fk]"),
    (contract([fk("fk", ["id"], "prev", ["id"])], [{"name": "growth", "against_reference": "prev"}]), ["prev"],
     "ContractError", "QV_REFERENCE_UNBOUND", "Reference rule `fk` needs a dataset bound to `prev`",
     "$.dataset_rules.references[fk]"),
    (contract([fk("fk", ["id"], "dim", ["nope"])]), ["dim"], "SchemaError", "QV_MISSING_COLUMN",
     "Reference dataset `dim` has no column `nope` for rule `fk`", None),
    (contract([fk("fk", ["id"], "dim", ["name"])]), ["dim"], "ContractError", "QV_CONTRACT_TYPE_MISMATCH",
     "Reference rule `fk` pairs `Int64` with `Utf8` at key position 0", None),
    (contract(), ["b", "a"], "ContractError", "QV_REFERENCE_UNBOUND",
     "No reference rule uses the bound dataset(s): a, b", None),
])
def test_binding_errors(qv, tmp_path, monkeypatch, document, references, error, code, message, path):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    data = pa.table({"id": pa.array([1], pa.int64())})
    bound = [(name, pa.table({"id": pa.array([1], pa.int64()), "name": ["x"]})) for name in references]
    with pytest.raises(getattr(qv, error)) as caught:
        run(qv, document, data, bound)
    assert str(caught.value) == message
    assert caught.value.code == code
    assert getattr(caught.value, "path", None) == path
    assert os.listdir(tmp_path) == []


def test_a_failing_reference_stream_leaves_no_temporary_file(qv, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    big = pa.table({"id": pa.array(range(50000), pa.int64())})
    failing = CountingReader(batches_of(big, 10000), big.schema, fail_at=3)
    rules = [fk("a", ["id"], "first", ["id"]), fk("b", ["id"], "second", ["id"])]
    with pytest.raises(qv.QuorValentArrowError, match="reference source went away"):
        run(qv, contract(rules), big, [("first", big), ("second", failing.reader())])
    assert os.listdir(tmp_path) == []


def test_check_arrow_runs_the_reference_phases_in_order(qv, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    data = pa.Table.from_batches([
        pa.record_batch([pa.array([1, 1, 7]), pa.array(["a", None, "b"])], names=["id", "tag"]),
        pa.record_batch([pa.array([8, 7]), pa.array(["c", "d"])], names=["id", "tag"])])
    dim = pa.table({"key": pa.array([1, 2, None], pa.int64()), "other": ["x", "y", "z"]})
    document = json.dumps({
        "version": "quorvalent.contract.v2",
        "columns": {"tag": {"unique": True}},
        "dataset_rules": {
            "references": [fk("fk", ["id"], "dim", ["key"]), fk("tags", ["tag", "id"], "dim2", ["other", "key"],
                                                                 nulls="reject")],
            "row_count_delta": [{"name": "growth", "against_reference": "prev", "max_ratio": 0}],
        }})
    prev = pa.table({"x": [1, 2, 3, 4]})
    report = qv.check_arrow(data, document, references=[("dim", dim), ("prev", prev), ("dim2", dim)])
    found = [(f["rule"], f["column"], f["row"]) for f in report["findings"]]
    # The null-key row during the batch loop; then, at end of data, the missing keys (key order, first rows)
    # after the unique phase (none here) and before the row-count delta.
    assert found == [("references", "$dataset", 1),
                     ("references", "id", 2), ("references", "id", 3),
                     ("references", "tag", 0), ("references", "tag", 2), ("references", "tag", 3),
                     ("references", "tag", 4),
                     ("row_count_delta", "$dataset", None)]
    fingerprint = qv.fingerprint_arrow(dim, "v2")
    assert report["references"] == [
        {"name": "fk", "reference": "dim", "reference_fingerprint": fingerprint, "reference_rows": 3,
         "reference_distinct_keys": 2, "checked_distinct_keys": 3, "missing_distinct_keys": 2},
        {"name": "tags", "reference": "dim2", "reference_fingerprint": fingerprint, "reference_rows": 3,
         "reference_distinct_keys": 2, "checked_distinct_keys": 4, "missing_distinct_keys": 4}]
    assert not report["valid"] and report["violation_count"] == 8
    assert os.listdir(tmp_path) == []
