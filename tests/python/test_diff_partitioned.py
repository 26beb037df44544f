"""diff_arrow with the partitioned strategy: spill accounting, event order against a Python model of the
partitions (blake3 over the key bytes), equality with the in-memory strategy, limits and the temporary
directory."""

import json
import random

import pyarrow as pa
import pytest

from diff_model import int_key, partition, tmpdir_env  # noqa: F401 (a fixture)


def test_a_diff_that_fits_its_budget_writes_nothing(qv, tmpdir_env, tmp_path):
    empty = pa.table({"id": pa.array([], pa.int64())})
    result = qv.diff_arrow(empty, empty, ["id"])
    assert result["metrics"] == {"partitions": 0, "temp_bytes": 0,
                                 "peak_memory_bytes": result["metrics"]["peak_memory_bytes"], "peak_temp_bytes": 0,
                                 "output_records": 0}
    assert result["truncated"] is False and result["added_keys"] == []
    one = pa.table({"id": pa.array([1], pa.int64())})
    assert qv.diff_arrow(one, empty, ["id"])["metrics"]["temp_bytes"] == 0
    out = tmp_path / "out.jsonl"
    with_file = qv.diff_arrow(one, empty, ["id"], output_path=str(out))
    assert with_file["metrics"]["temp_bytes"] == out.stat().st_size == 29
    assert list(tmpdir_env.iterdir()) == []


def test_the_hints_choose_the_strategy(qv, tmp_path):
    # Two added keys whose key-byte order (which the in-memory diff follows) is the reverse of their
    # partitions' order (which the partitioned diff follows).
    low, high = next((a, b) for a in range(100) for b in range(a + 1, 100)
                     if int_key(a) < int_key(b) and partition(int_key(a)) > partition(int_key(b)))
    empty = pa.table({"id": pa.array([], pa.int64())})
    out = tmp_path / "out.jsonl"

    def order(**hints):
        qv.diff_arrow(empty, pa.table({"id": [low, high]}), ["id"], output_path=str(out), **hints)
        return [line["key"] for line in lines(out)]

    partitioned, in_memory = [str(high), str(low)], [str(low), str(high)]
    assert order() == partitioned
    # One or two hints missing still partition; all three fitting does not.
    assert order(before_row_count_hint=1, after_row_count_hint=1) == partitioned
    assert order(before_row_count_hint=1, after_row_count_hint=1, input_bytes_hint=16) == in_memory
    assert order(spill="never") == in_memory


def random_pair(rng, rows, change=0.2):
    ids = rng.sample(range(-10**6, 10**6), rows)
    before = {"id": ids, "v": [rng.randrange(5) for _ in ids], "s": [rng.choice(["a", "", None]) for _ in ids]}
    after = {"id": [], "v": [], "s": []}
    for i, key in enumerate(ids):
        roll = rng.random()
        if roll < change / 2:
            continue  # removed
        after["id"].append(key)
        changed = roll < change
        after["v"].append(before["v"][i] + (1 if changed and rng.random() < 0.5 else 0))
        after["s"].append(rng.choice(["b", None]) if changed else before["s"][i])
    for key in rng.sample(range(10**6, 2 * 10**6), rows // 5):
        after["id"].append(key)
        after["v"].append(0)
        after["s"].append("new")
    order = list(range(len(after["id"])))
    rng.shuffle(order)
    after = {name: [column[i] for i in order] for name, column in after.items()}
    schema = pa.schema([("id", pa.int64()), ("v", pa.int64()), ("s", pa.utf8())])
    return pa.table(before, schema=schema), pa.table(after, schema=schema)


def lines(path):
    return [json.loads(line) for line in path.read_text("utf-8").splitlines()]


def test_events_follow_the_partitions(qv, tmpdir_env, tmp_path):
    rng = random.Random(7)
    before, after = random_pair(rng, 400)
    out = tmp_path / "out.jsonl"
    qv.diff_arrow(before.to_reader(max_chunksize=37), after.to_reader(max_chunksize=50), ["id"],
                  output_path=str(out))
    old = {row["id"]: row for row in before.to_pylist()}
    new_ids = set(after.column("id").to_pylist())
    expected = []
    for p in range(64):
        for row in after.to_pylist():
            key = row["id"]
            if partition(int_key(key)) != p:
                continue
            if key not in old:
                expected.append({"kind": "added", "key": str(key)})
            elif old[key] != row:
                columns = [c for c in ("v", "s") if old[key][c] != row[c]]
                expected.append({"kind": "changed", "key": str(key), "columns": columns})
        gone = [k for k in old if k not in new_ids and partition(int_key(k)) == p]
        for key in sorted(gone, key=int_key):
            expected.append({"kind": "removed", "key": str(key)})
    assert lines(out) == expected


def test_partitioned_equals_in_memory(qv, tmpdir_env, tmp_path):
    rng = random.Random(11)
    for round_ in range(4):
        before, after = random_pair(rng, rng.randrange(0, 6000), change=rng.random())
        max_samples = rng.choice([0, 3, 1000])
        # A memory limit that the in-memory strategy could not work within; honest hints when their estimate
        # does not fit it either, none otherwise: "auto" must partition both ways.
        small = dict(max_memory_bytes=2 << 20)
        hints = dict(before_row_count_hint=before.num_rows, after_row_count_hint=after.num_rows,
                     input_bytes_hint=before.nbytes + after.nbytes)
        estimate = 2 * hints["input_bytes_hint"] + (before.num_rows + after.num_rows) * (32 * 3 + 256)
        if estimate > 3 * small["max_memory_bytes"] // 4:
            small.update(hints)
        outputs = {}
        results = {}
        for spill, limits in (("never", {}), ("auto", small)):
            outputs[spill] = tmp_path / f"{spill}.jsonl"
            results[spill] = qv.diff_arrow(before, after.to_reader(max_chunksize=64), ["id"], spill=spill,
                                           output_path=str(outputs[spill]), max_samples=max_samples, **limits)
        never, auto = results["never"], results["auto"]
        del never["metrics"], auto["metrics"]
        assert never == auto, round_
        assert sorted(outputs["never"].read_text().splitlines()) == sorted(outputs["auto"].read_text().splitlines())
    assert list(tmpdir_env.iterdir()) == []


def test_merge_cases(qv, tmpdir_env):
    t = pa.table({"id": [1, 2, 3], "v": ["a", "b", "c"]})
    empty = t.schema.empty_table()
    gone = qv.diff_arrow(t, empty, ["id"])
    assert gone["removed_count"] == 3 and sorted(gone["removed_keys"]) == ["1", "2", "3"]
    new = qv.diff_arrow(empty, t, ["id"])
    assert new["added_count"] == 3 and new["removed_count"] == 0
    same = qv.diff_arrow(t, t, ["id"])
    assert same["added_count"] == same["removed_count"] == same["changed_count"] == 0
    changed = pa.table({"id": [1, 2, 3], "v": ["a", None, "c"]})
    unseen = qv.diff_arrow(t, changed, ["id"], max_samples=0)
    assert unseen["changed_count"] == 1 and unseen["changed"] == [] and unseen["truncated"]
    assert qv.diff_arrow(t, changed, ["id"])["changed"] == [{"key": "2", "columns": ["v"]}]
    dup = pa.table({"id": [5, 6, 5], "v": ["x", "y", "z"]})
    with_five = pa.table({"id": [5], "v": ["x"]})
    # Repeated in before; repeated in after as an added key; repeated in after with the key also in before.
    for before, after in ((dup, t), (t, dup), (with_five, dup)):
        with pytest.raises(qv.QuorValentError, match="^Duplicate key `5`; diff keys must be unique$"):
            qv.diff_arrow(before, after, ["id"])
    assert list(tmpdir_env.iterdir()) == []


def watched(table, log):
    def produce():
        log.append("read")
        yield from table.to_batches()
    return pa.RecordBatchReader.from_batches(table.schema, produce())


def test_limits_and_the_temporary_directory(qv, tmpdir_env):
    t = pa.table({"id": [1, 2], "v": ["a", "b"]})
    # Nothing is written while memory holds the partitions, so no temporary storage is needed.
    assert qv.diff_arrow(t, t, ["id"], max_temp_bytes=0)["metrics"]["temp_bytes"] == 0
    # Written out: the storage the call used is enough, one byte less is not.
    rows = pa.table({"id": range(3000), "v": [str(i) for i in range(3000)]})
    used = qv.diff_arrow(rows, rows, ["id"], max_memory_bytes=65536)["metrics"]["temp_bytes"]
    assert used > 0
    exact = qv.diff_arrow(rows, rows, ["id"], max_memory_bytes=65536, max_temp_bytes=used)
    assert exact["metrics"]["temp_bytes"] == used
    with pytest.raises(qv.ResourceLimitError, match="temporary storage") as info:
        qv.diff_arrow(rows, rows, ["id"], max_memory_bytes=65536, max_temp_bytes=used - 1)
    assert info.value.limit_bytes == used - 1
    big = pa.table({"id": [1], "v": ["x" * 700000]})
    with pytest.raises(qv.ResourceLimitError, match="^Resource limit exceeded for diff partition record bytes: "
                                                    r"requested \d+ with 0 used and 700000 allowed$"):
        qv.diff_arrow(big, t, ["id"], max_memory_bytes=700000)
    with pytest.raises(qv.SchemaError, match="^Key column `id` is missing$"):
        qv.diff_arrow(t, pa.table({"x": [1]}), ["id"])
    strict = pa.table({"id": [1], "v": ["a"]},
                      schema=pa.schema([pa.field("id", pa.int64(), nullable=False), pa.field("v", pa.utf8())]))
    with pytest.raises(qv.SchemaError, match="normalize columns before row-level diff"):
        qv.diff_arrow(t, strict, ["id"])
    # Below the output's own buffer.
    with pytest.raises(qv.ResourceLimitError, match="^Resource limit exceeded for memory"):
        qv.diff_arrow(t, t, ["id"], max_memory_bytes=4096, output_path=str(tmpdir_env.parent / "out.jsonl"))
    assert list(tmpdir_env.iterdir()) == []
