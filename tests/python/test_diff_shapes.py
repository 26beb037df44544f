"""diff_arrow over value shapes that stress the row groups, the hash index, the hashed-together digests and the
partition files, both strategies against a plain Python model: many duplicate values, keys with a long shared
prefix (longer than one hash chunk), all-null columns, values too long for one chunk or one write stage, one
partition holding every row, and nested columns beside nulls. The model gives the counts, the samples, the event
order of the output file and the temporary bytes of the partition files (from the record layout); the key bytes
come from the independent encoding model and the partitions from the blake3 package."""

import json
import random

import blake3
import pyarrow as pa
import pytest

import encoding_oracle as oracle

HEADERS = 128 * 92


def u64(n):
    return n.to_bytes(8, "little")


def model_rows(table, keys):
    """Per row: key bytes, display key (only str/int keys here), and the encoded values (None for a null)."""
    columns = [column.combine_chunks() for column in table.columns]
    names = table.schema.names
    rows = []
    for i in range(table.num_rows):
        key = b""
        shown = []
        for name in keys:
            position = names.index(name)
            enc = oracle.encode_cell(columns[position], i)
            key += u64(position) + u64(len(enc)) + enc
            value = columns[position][i].as_py()
            shown.append("<null>" if value is None else str(value))
        values = [oracle.encode_cell(c, i) if c[i].is_valid else None for c in columns]
        rows.append((key, "\x1f".join(shown), values))
    return rows


def record_bytes(key, display, values):
    """8 + body length of a partition record."""
    body = 8 + len(key) + 8 + len(display.encode()) + 32 + 4
    return 8 + body + sum(8 + (len(v) if v is not None else 0) for v in values)


def partition(key):
    return blake3.blake3(key).digest()[0] & 63


def model_diff(before, after, keys, names, partitioned):
    """Counts, samples (all of them, in byte order) and the JSON lines in emission order."""
    old = {key: (display, values) for key, display, values in model_rows(before, keys)}
    new_rows = model_rows(after, keys)
    new_keys = {key for key, _, _ in new_rows}

    def event(key, display, values):
        if key not in old:
            return {"kind": "added", "key": display}
        if old[key][1] != values:
            columns = [n for n, a, b in zip(names, old[key][1], values) if a != b]
            return {"kind": "changed", "key": display, "columns": columns}
        return None

    lines = []
    for p in range(64) if partitioned else [None]:
        mine = [row for row in new_rows if p is None or partition(row[0]) == p]
        if not partitioned:
            mine.sort(key=lambda row: row[0])
        lines += [e for e in (event(*row) for row in mine) if e is not None]
        gone = sorted(k for k in old if k not in new_keys and (p is None or partition(k) == p))
        lines += [{"kind": "removed", "key": old[k][0]} for k in gone]
    temp = HEADERS + sum(record_bytes(k, d, v) for k, d, v in model_rows(before, keys) + new_rows)
    return lines, temp


def by_bytes(texts):
    return sorted(texts, key=lambda s: s.encode())


def check(qv, tmp_path, before, after, keys, max_samples=5, **kwargs):
    names = before.schema.names
    partitioned = kwargs.get("spill", "auto") == "auto"
    expected, temp = model_diff(before, after, keys, names, partitioned)
    out = tmp_path / "out.jsonl"
    result = qv.diff_arrow(before.to_reader(max_chunksize=97), after.to_reader(max_chunksize=61), keys,
                           output_path=str(out), max_samples=max_samples, **kwargs)
    lines = [json.loads(line) for line in out.read_text("utf-8").splitlines()]
    assert lines == expected
    kinds = {kind: [e for e in expected if e["kind"] == kind] for kind in ("added", "removed", "changed")}
    assert [result[f"{kind}_count"] for kind in kinds] == [len(events) for events in kinds.values()]
    assert result["added_keys"] == by_bytes(e["key"] for e in kinds["added"])[:max_samples]
    assert result["removed_keys"] == by_bytes(e["key"] for e in kinds["removed"])[:max_samples]
    changed = sorted(kinds["changed"], key=lambda e: e["key"].encode())[:max_samples]
    assert result["changed"] == [{"key": e["key"], "columns": e["columns"]} for e in changed]
    output_bytes = out.stat().st_size
    assert result["metrics"]["temp_bytes"] == (temp if partitioned else 0) + output_bytes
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
    keys = [k for k in range(20000) if partition(u64(0) + u64(9) + b"\x04" + k.to_bytes(8, "little", signed=True)) == 0]
    keys = rng.sample(keys, min(len(keys), n + 30))
    n = len(keys) - 30
    before = pa.table({"id": pa.array(keys[:n], pa.int64()), "v": [rng.randrange(4) for _ in range(n)]})
    return before, mutate(rng, before, keys[n:], 0.5)


SHAPES = ["duplicate values", "long shared prefix", "all-null columns", "long values", "one partition",
          "nested with nulls"]


@pytest.mark.parametrize("shape", SHAPES)
def test_both_strategies_match_the_model(qv, tmp_path, shape):
    rng = random.Random(SHAPES.index(shape) + 52)
    for _ in range(2):
        before, after = shape_tables(rng, shape)
        keys = [before.schema.names[0]]
        max_samples = rng.choice([0, 3, 1000])
        never = check(qv, tmp_path, before, after, keys, max_samples=max_samples, spill="never")
        partitioned = check(qv, tmp_path, before, after, keys, max_samples=max_samples, max_temp_bytes=1 << 32)
        assert partitioned["metrics"]["partitions"] == 64
        del never["metrics"], partitioned["metrics"]
        assert never == partitioned


def test_an_after_partition_larger_than_the_memory_left(qv, tmp_path):
    # The before rows are small, so little of the limit is charged when the after file is opened; the after
    # file alone is larger than what is left, and its records (many beyond the 64 KiB read buffer) are handled
    # one at a time.
    rng = random.Random(3)
    keys = [k for k in range(4000) if partition(u64(0) + u64(9) + b"\x04" + k.to_bytes(8, "little")) == 5][:60]
    before = pa.table({"id": pa.array(keys, pa.int64()), "v": ["x"] * len(keys)})
    after = pa.table({"id": pa.array(keys + [9999], pa.int64()),
                      "v": ["y" * rng.randrange(40000, 60000) if rng.random() < 0.7 else "x" for _ in keys] + ["z"]})
    assert partition(u64(0) + u64(9) + b"\x04" + (9999).to_bytes(8, "little")) != 5
    result = check(qv, tmp_path, before, after, ["id"], max_memory_bytes=5 << 19)
    assert result["changed_count"] > 30 and result["added_count"] == 1


def test_a_before_partition_beside_what_an_earlier_merge_kept(qv, tmp_path):
    # A large after file held in one partition keeps its memory for the later ones; a later before file that
    # fits in what the limit has left, but not beside that memory, is read record by record and copied.
    rng = random.Random(11)
    key_of = lambda k: u64(0) + u64(9) + b"\x04" + k.to_bytes(8, "little")  # noqa: E731
    first = [k for k in range(20000) if partition(key_of(k)) == 3][:40]
    later = [k for k in range(20000) if partition(key_of(k)) == 9][:118]
    big = lambda: "y" * rng.randrange(50000, 60000)  # noqa: E731
    before = pa.table({"id": pa.array(first + later, pa.int64()),
                       "v": ["x"] * len(first) + [big() for _ in later]})
    after = pa.table({"id": pa.array(first + later[1:], pa.int64()),
                      "v": [big() for _ in first] + ["x" if k % 2 else "y" for k in later[1:]]})
    result = check(qv, tmp_path, before, after, ["id"], max_memory_bytes=8 << 20, max_temp_bytes=1 << 30)
    assert result["changed_count"] == len(first) + len(later) - 1 and result["removed_count"] == 1


def first_repeat(keys, partitioned):
    """The key the diff names: the first repeat in stream order, partitioned within the first partition (in
    index order) that holds one."""
    groups = [keys]
    if partitioned:
        groups = [[k for k in keys if partition(u64(0) + u64(9) + b"\x04" + k.to_bytes(8, "little")) == p]
                  for p in range(64)]
    for group in groups:
        for i, k in enumerate(group):
            if k in group[:i]:
                return k
    return None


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
    # Rows are built in groups; row 2 repeats row 0 and row 3 is the first that the budget cannot take.
    row = 18 + 1 + 25 + 2 * 24 + 192  # present value bytes, display, key bytes, per value, per row
    limit = 3 * row + 10
    repeated = pa.table({"id": pa.array([1, 2, 1, 3, 4], pa.int64()), "v": pa.array([7] * 5, pa.int64())})
    with pytest.raises(qv.QuorValentError, match="^Duplicate key `1`"):
        qv.diff_arrow(repeated, repeated, ["id"], spill="never", max_memory_bytes=limit)
    distinct = pa.table({"id": pa.array([1, 2, 5, 3, 4], pa.int64()), "v": pa.array([7] * 5, pa.int64())})
    with pytest.raises(qv.ResourceLimitError, match="^Resource limit exceeded for diff partition memory"):
        qv.diff_arrow(distinct, distinct, ["id"], spill="never", max_memory_bytes=limit)
    # Row 2's key cannot be shown (a zone the database lacks): the repeat of row 0 at row 1 comes first where the
    # rows are matched as they are read; the partitioned diff finds repeats only once both sides are spilled.
    zoned = pa.table({"at": pa.array([None, None, 5], pa.timestamp("s", tz="Mars/Olympus")), "v": [1, 2, 3]})
    with pytest.raises(qv.QuorValentError, match="^Duplicate key `<null>`"):
        qv.diff_arrow(zoned.to_reader(), zoned, ["at"], spill="never")
    with pytest.raises(qv.QuorValentArrowError, match="Mars/Olympus"):
        qv.diff_arrow(zoned.to_reader(), zoned, ["at"], spill="auto")
