"""diff_arrow over value shapes that stress the row groups, the hash index, the hashed-together digests and the
partition files, both strategies against a plain Python model: many duplicate values, keys with a long shared
prefix (longer than one hash chunk), all-null columns, values too long for one chunk or one write stage, one
partition holding every row, and nested columns beside nulls. The model (diff_model.py) gives the counts, the
samples and the event order of the output file, with the partitions held in memory and written out and split;
the temporary bytes are those of the files the call created."""

import json
import random

import pyarrow as pa
import pytest

from diff_model import check_result, first_repeat, int_key, model_diff, partition


def check(qv, qvtest, tmp_path, before, after, keys, max_samples=5, spill="auto", max_memory_bytes=1 << 30):
    """One diff against the model: its events in order, counts and samples, and (partitioned) metrics that are
    the files the call created."""
    expected = model_diff(before, after, keys, spill == "auto")
    out = tmp_path / "out.jsonl"
    streams = before.to_reader(max_chunksize=97), after.to_reader(max_chunksize=61)
    if spill == "never":
        result = qv.diff_arrow(*streams, keys, output_path=str(out), max_samples=max_samples, spill="never",
                               max_memory_bytes=max_memory_bytes)
        files = []
    else:
        result, files = qvtest.diff_files(*streams, keys, max_memory_bytes, 1 << 32, max_samples, str(out), "jsonl",
                                          None)
    lines = [json.loads(line) for line in out.read_text("utf-8").splitlines()]
    assert lines == expected
    check_result(result, expected, max_samples)
    assert result["metrics"]["partitions"] == len(files)
    assert result["metrics"]["temp_bytes"] == sum(size for _, size in files) + out.stat().st_size
    return result


def mutate(rng, table, key_pool, change):
    """after: a sample of `table`'s rows, some values changed to others from their own column, plus new keys."""
    rows = table.to_pylist()
    names = table.schema.names
    kept = []
    for row in rows:
        roll = rng.random()
        if roll < change / 3:
            continue
        if roll < change:
            row = dict(row)
            name = rng.choice(names[1:])
            row[name] = rng.choice(rows)[name]
        kept.append(row)
    seen = {row[names[0]] for row in rows}
    kept += [dict(rng.choice(rows), **{names[0]: k}) for k in key_pool if k not in seen]
    rng.shuffle(kept)
    return pa.Table.from_pylist(kept, schema=table.schema)


def shape_tables(rng, shape):
    n = rng.randrange(150, 400)
    if shape == "duplicate values":
        keys = rng.sample(range(10**6), n + 40)
        before = pa.table({"id": pa.array(keys[:n], pa.int64()),
                           "v": pa.array([rng.choice([0, 1]) for _ in range(n)], pa.int64()),
                           "s": pa.array([rng.choice(["x", "", None]) for _ in range(n)])})
        return before, mutate(rng, before, keys[n:], 0.6)
    if shape == "long shared prefix":
        prefix = "p" * 1500  # key bytes beyond one chunk, alike up to their last few bytes
        keys = [prefix + str(k) for k in rng.sample(range(10**5), n + 40)]
        before = pa.table({"k": keys[:n], "v": [rng.randrange(3) for _ in range(n)]})
        return before, mutate(rng, before, keys[n:], 0.3)
    if shape == "all-null columns":
        keys = rng.sample(range(-5000, 5000), n + 40)
        before = pa.table({"id": pa.array(keys[:n], pa.int32()), "nothing": pa.nulls(n, pa.utf8()),
                           "never": pa.nulls(n, pa.float64()), "v": [rng.choice([1.5, None]) for _ in range(n)]})
        return before, mutate(rng, before, keys[n:], 0.4)
    if shape == "long values":
        # Digest inputs beyond one chunk, and records beyond one 64 KiB write stage.
        keys = rng.sample(range(10**6), n + 20)
        sizes = [rng.choice([0, 5, 1100, 70000]) for _ in range(n)]
        before = pa.table({"id": keys[:n], "blob": ["b" * s + str(i) for i, s in enumerate(sizes)]})
        return before, mutate(rng, before, keys[n:], 0.5)
    if shape == "nested with nulls":
        # Rows with a list column take the row-at-a-time encoding; nulls make their digest inputs shorter than
        # the room laid out for them, and groups of rows differ between the sides' batch sizes.
        keys = rng.sample(range(10**6), n + 40)
        before = pa.table({
            "id": pa.array(keys[:n], pa.int64()),
            "l": pa.array([None if rng.random() < 0.3 else [rng.randrange(99) for _ in range(rng.randrange(12))]
                           for _ in range(n)], pa.list_(pa.int64())),
            **{f"v{c}": pa.array([None if rng.random() < 0.5 else rng.randrange(999) for _ in range(n)], pa.int64())
               for c in range(6)}})
        return before, mutate(rng, before, keys[n:], 0.3)
    assert shape == "one partition"
    keys = [k for k in range(20000) if partition(int_key(k)) == 0]
    keys = rng.sample(keys, min(len(keys), n + 30))
    n = len(keys) - 30
    before = pa.table({"id": pa.array(keys[:n], pa.int64()), "v": [rng.randrange(4) for _ in range(n)]})
    return before, mutate(rng, before, keys[n:], 0.5)


SHAPES = ["duplicate values", "long shared prefix", "all-null columns", "long values", "one partition",
          "nested with nulls"]


@pytest.mark.parametrize("shape", SHAPES)
def test_both_strategies_match_the_model(qv, qvtest, tmp_path, shape):
    rng = random.Random(SHAPES.index(shape) + 52)
    for _ in range(2):
        before, after = shape_tables(rng, shape)
        keys = [before.schema.names[0]]
        max_samples = rng.choice([0, 3, 1000])
        never = check(qv, qvtest, tmp_path, before, after, keys, max_samples=max_samples, spill="never")
        # Held in memory whole, and with partitions written out and split at the merge.
        for memory in (1 << 30, 256 << 10):
            partitioned = check(qv, qvtest, tmp_path, before, after, keys, max_samples=max_samples,
                                max_memory_bytes=memory)
            del partitioned["metrics"]
            assert {k: v for k, v in never.items() if k != "metrics"} == partitioned


def test_an_after_partition_larger_than_the_memory_left(qv, qvtest, tmp_path):
    # The before rows are small, so little of the limit is charged when the after file is opened; the after
    # file alone is larger than what is left, and its records (many beyond the 64 KiB read buffer) are handled
    # one at a time.
    rng = random.Random(3)
    keys = [k for k in range(4000) if partition(int_key(k)) == 5][:60]
    before = pa.table({"id": pa.array(keys, pa.int64()), "v": ["x"] * len(keys)})
    after = pa.table({"id": pa.array(keys + [9999], pa.int64()),
                      "v": ["y" * rng.randrange(40000, 60000) if rng.random() < 0.7 else "x" for _ in keys] + ["z"]})
    assert partition(int_key(9999)) != 5
    result = check(qv, qvtest, tmp_path, before, after, ["id"], max_memory_bytes=5 << 19)
    assert result["changed_count"] > 30 and result["added_count"] == 1


def test_a_before_partition_beside_what_an_earlier_merge_kept(qv, qvtest, tmp_path):
    # A large after file held in one partition keeps its memory for the later ones; a later before file that
    # fits in what the limit has left, but not beside that memory, is read record by record and copied.
    rng = random.Random(11)
    first = [k for k in range(20000) if partition(int_key(k)) == 3][:40]
    later = [k for k in range(20000) if partition(int_key(k)) == 9][:118]
    big = lambda: "y" * rng.randrange(50000, 60000)  # noqa: E731
    before = pa.table({"id": pa.array(first + later, pa.int64()),
                       "v": ["x"] * len(first) + [big() for _ in later]})
    after = pa.table({"id": pa.array(first + later[1:], pa.int64()),
                      "v": [big() for _ in first] + ["x" if k % 2 else "y" for k in later[1:]]})
    result = check(qv, qvtest, tmp_path, before, after, ["id"], max_memory_bytes=8 << 20)
    assert result["changed_count"] == len(first) + len(later) - 1 and result["removed_count"] == 1


@pytest.mark.parametrize("spill", ["never", "auto"])
def test_the_first_repeated_key_is_reported(qv, spill):
    rng = random.Random(7)
    for _ in range(30):
        keys = [rng.randrange(60) for _ in range(rng.randrange(2, 80))]
        expected = first_repeat(keys, spill == "auto")
        table = pa.table({"id": pa.array(keys, pa.int64()), "v": [str(k) * 3 for k in keys]})
        unique = pa.table({"id": pa.array(sorted(set(keys)), pa.int64()), "v": ["a"] * len(set(keys))})
        for before, after in ((table, unique), (unique, table)):
            stream = before.to_reader(max_chunksize=rng.randrange(1, 40))
            if expected is None:
                qv.diff_arrow(stream, after, ["id"], spill=spill)
                continue
            with pytest.raises(qv.QuorValentError, match=f"^Duplicate key `{expected}`; diff keys must be unique$"):
                qv.diff_arrow(stream, after, ["id"], spill=spill)


def test_a_repeated_key_comes_before_a_later_row_of_its_group_that_fails(qv):
    # Rows are built in groups; row 2 repeats row 0 and row 3 is the first that the budget cannot take: each row
    # holds about 3000 bytes, beside the index's smallest table.
    limit = 3500 * 3 + 256
    value = pa.array(["v" * 3000] * 5)
    repeated = pa.table({"id": pa.array([1, 2, 1, 3, 4], pa.int64()), "v": value})
    with pytest.raises(qv.QuorValentError, match="^Duplicate key `1`"):
        qv.diff_arrow(repeated, repeated, ["id"], spill="never", max_memory_bytes=limit)
    distinct = pa.table({"id": pa.array([1, 2, 5, 3, 4], pa.int64()), "v": value})
    with pytest.raises(qv.ResourceLimitError, match="^Resource limit exceeded for diff partition memory"):
        qv.diff_arrow(distinct, distinct, ["id"], spill="never", max_memory_bytes=limit)
    # Row 2's key cannot be shown (a zone the database lacks): the repeat of row 0 at row 1 comes first where the
    # rows are matched as they are read; the partitioned diff finds repeats only once both sides are spilled.
    zoned = pa.table({"at": pa.array([None, None, 5], pa.timestamp("s", tz="Mars/Olympus")), "v": [1, 2, 3]})
    with pytest.raises(qv.QuorValentError, match="^Duplicate key `<null>`"):
        qv.diff_arrow(zoned.to_reader(), zoned, ["at"], spill="never")
    with pytest.raises(qv.QuorValentArrowError, match="Mars/Olympus"):
        qv.diff_arrow(zoned.to_reader(), zoned, ["at"], spill="auto")
