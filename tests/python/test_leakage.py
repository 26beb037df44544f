"""detect_leakage_arrow against Python set arithmetic over identities rebuilt with the `blake3` package from the
identity layout and the encoding oracle."""

import inspect
import json
import os
import random
import struct

import blake3
import pyarrow as pa
import pytest

import encoding_oracle as oracle
from encoding_tables import mixed_table, reader, rebatched

KEY_TAG = b"quorvalent:leakage:key:v2\0"
FULL_ROW_TAG = b"quorvalent:leakage:full-row:v2\0"


def u64(n):
    return struct.pack("<Q", n)


def text(s):
    raw = s.encode()
    return u64(len(raw)) + raw


def identities(table, keys):
    """One identity per row, in row order."""
    table = table.combine_chunks()
    names = keys or table.column_names
    positions = [table.column_names.index(name) for name in names]
    out = []
    for row in range(table.num_rows):
        data = KEY_TAG if keys else FULL_ROW_TAG
        for j, index in enumerate(positions):
            field = table.schema.field(index)
            cell = oracle.encode_cell(table.column(index).chunk(0), row)
            data += u64(j) + text(field.name) + text(oracle.display(field.type)) + bytes([field.nullable])
            data += u64(len(cell)) + cell
        out.append(blake3.blake3(data).digest())
    return out


def expected(train, test, keys, max_samples=20):
    a, b = set(identities(train, keys)), set(identities(test, keys))
    common = sorted(a & b)
    return {
        "detected": bool(common), "mode": "key" if keys else "full_row", "keys": list(keys),
        "train_rows": train.num_rows, "test_rows": test.num_rows, "overlap_count": len(common),
        "train_overlap_rate": len(common) / len(a) if a else 0.0,
        "test_overlap_rate": len(common) / len(b) if b else 0.0,
        "sample_fingerprints": [d.hex() for d in common[:max_samples]],
        "truncated": len(common) > max_samples,
    }


def test_identities_follow_the_layout(qv):
    table = pa.table({"id": pa.array([7, None], pa.int64()), "name": pa.array(["a", "b"])})
    # The only common row shows its identity as the one sample.
    result = qv.detect_leakage_arrow(table, table.slice(0, 1), ["id"])
    ident = KEY_TAG + u64(0) + text("id") + text("Int64") + b"\x01" + u64(9) + b"\x04" + struct.pack("<q", 7)
    assert result["sample_fingerprints"] == [blake3.blake3(ident).hexdigest()]
    full = qv.detect_leakage_arrow(table.slice(1), table, [])
    row = (FULL_ROW_TAG + u64(0) + text("id") + text("Int64") + b"\x01" + u64(1) + b"\x00"
           + u64(1) + text("name") + text("Utf8") + b"\x01" + u64(10) + b"\x13" + u64(1) + b"b")
    assert full["sample_fingerprints"] == [blake3.blake3(row).hexdigest()]


def test_every_type_through_the_identity_layout(qv):
    # Each column kind as a key, and all of them as whole rows (longer than one hashing chunk), over slices, so
    # that arrays start past the beginning of their buffers and nulls come from offset bitmaps.
    table = mixed_table()
    train, test = table.slice(1), table.slice(0, 5)
    for keys in [[name] for name in table.column_names] + [[]]:
        assert qv.detect_leakage_arrow(train, test, keys, max_samples=10) == expected(train, test, keys, 10), keys


def test_fixed_width_rows_across_batches_with_and_without_nulls(qv):
    # Rows of fixed-width and boolean cells only, in batches of more than one slice of rows and of fewer rows
    # than the batch before, some without a validity bitmap, one with nulls, and one sliced past its buffers'
    # start: every identity is checked, as the samples of a test side equal to the train side.
    rng = random.Random(5)

    def batch(n, nulls):
        def cell(value):
            return None if nulls and rng.random() < 0.2 else value
        return pa.record_batch({
            "a": pa.array([cell(rng.randrange(-2**63, 2**63)) for _ in range(n)], pa.int64()),
            "b": pa.array([cell(rng.random() < 0.5) for _ in range(n)], pa.bool_()),
            "c": pa.array([cell(rng.randrange(-2**31, 2**31)) for _ in range(n)], pa.int32()),
        })

    batches = [batch(2500, False), batch(300, False), batch(1500, True), batch(1100, False),
               batch(900, False).slice(37, 700)]
    assert batches[0].column(0).buffers()[0] is None and batches[2].column(0).buffers()[0] is not None
    table = pa.Table.from_batches(batches)
    n = table.num_rows
    for keys in (["a"], ["b", "c", "a"], ["b"], []):
        got = qv.detect_leakage_arrow(reader(batches), table, keys, max_samples=n)
        assert got == expected(table, table, keys, max_samples=n), keys


def overlapping_tables(n_train, n_test, shift):
    train = pa.table({
        "id": pa.array([i % (n_train // 2) for i in range(n_train)], pa.int64()),
        "part": pa.array([None if i % 5 == 0 else f"p{i % 7}" for i in range(n_train)]),
        "v": pa.array([float(i % 3) for i in range(n_train)]),
    })
    test = pa.table({
        "id": pa.array([i + shift for i in range(n_test)], pa.int64()),
        "part": pa.array([None if i % 5 == 0 else f"p{(i + shift) % 7}" for i in range(n_test)]),
        "v": pa.array([float((i + shift) % 3) for i in range(n_test)]),
    })
    return train, test


@pytest.mark.parametrize("keys", [["id"], ["part", "id"], []])
def test_counts_equal_set_arithmetic(qv, keys):
    train, test = overlapping_tables(400, 300, 150)
    got = qv.detect_leakage_arrow(rebatched(train, [100, 0, 150]), rebatched(test, [7, 93]), keys, max_samples=5)
    assert got == expected(train, test, keys, max_samples=5)
    assert list(got) == sorted(got)


@pytest.mark.parametrize("keys", [["id"], []])
def test_spilling_and_compaction_give_the_same_counts(qv, keys, tmp_path, monkeypatch):
    # 40,000 rows per side under 64 KiB: the test side's store gets a small buffer, spills more than 32 runs and
    # compacts them while it is read. (Under 256 KiB its buffer, which grows while the budget allows and has the
    # train side's store spill first, holds enough to stay below 33 runs.)
    train, test = overlapping_tables(40000, 40000, 10000)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    run_counts = []

    def test_batches():
        for batch in test.to_batches(max_chunksize=1000):
            yield batch
            (directory,) = os.listdir(tmp_path)
            run_counts.append(len(os.listdir(tmp_path / directory)))

    source = pa.RecordBatchReader.from_batches(test.schema, test_batches())
    got = qv.detect_leakage_arrow(rebatched(train, [10000] * 4), source, keys, max_samples=3,
                                  max_memory_bytes=64 * 1024)
    assert got == expected(train, test, keys, max_samples=3)
    assert max(run_counts) <= 33 + 10
    assert any(later < earlier for earlier, later in zip(run_counts, run_counts[1:]))
    assert os.listdir(tmp_path) == []


# Run files damaged once both sides are in their stores, before they are walked: (train's, test's) damage, and the
# error. A damaged file fails the call with the error checking each side's runs whole, train's first, would give,
# wherever the walk meets it.
@pytest.mark.parametrize("train_damage, test_damage, message", [
    ("last byte", None, "Exact run payload checksum is invalid"),
    ("first length", None, "Exact run payload checksum is invalid"),
    (None, "cut", "Exact run length does not match its header"),
    (None, "last byte", "Exact run payload checksum is invalid"),
    ("last byte", "cut", "Exact run payload checksum is invalid"),
])
def test_damaged_runs_fail_as_checked_whole(qv, tmp_path, monkeypatch, train_damage, test_damage, message):
    # Under 1 MiB each side's 20,000 identities spill a few runs and need no compaction. The sides share no key, so
    # a run's first identity tells whose it is (a side's store may spill while the other is read).
    train, test = overlapping_tables(20000, 20000, 20000)
    train_ids = set(identities(train, ["id"]))
    monkeypatch.setenv("TMPDIR", str(tmp_path))

    def damage(path, how):
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            if how == "cut":
                f.truncate(size - 1)
                return
            at = size - 1 if how == "last byte" else 60  # the first record's u32 length follows the header
            f.seek(at)
            byte = f.read(1)[0]
            f.seek(at)
            f.write(bytes([byte ^ 1]))

    def test_batches():
        yield from test.to_batches(max_chunksize=1000)
        (directory,) = os.listdir(tmp_path)
        runs = {True: [], False: []}
        for name in sorted(os.listdir(tmp_path / directory)):
            with open(tmp_path / directory / name, "rb") as f:
                runs[f.read(96)[64:] in train_ids].append(tmp_path / directory / name)
        assert runs[True] and runs[False]
        for path, how in ((runs[True][0], train_damage), (runs[False][0], test_damage)):
            if how is not None:
                damage(path, how)

    source = pa.RecordBatchReader.from_batches(test.schema, test_batches())
    with pytest.raises(qv.CorruptDataError) as info:
        qv.detect_leakage_arrow(train, source, ["id"], max_memory_bytes=1 << 20)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


def test_repeats_nulls_and_empty_sides(qv):
    train = pa.table({"k": pa.array([1, 1, 1, None], pa.int32())})
    test = pa.table({"k": pa.array([None, 1, 2, 2], pa.int32())})
    got = qv.detect_leakage_arrow(train, test, ["k"])
    assert (got["overlap_count"], got["train_rows"], got["test_rows"]) == (2, 4, 4)
    assert (got["train_overlap_rate"], got["test_overlap_rate"]) == (1.0, 2 / 3)
    same = qv.detect_leakage_arrow(train, train, [])
    assert (same["train_overlap_rate"], same["test_overlap_rate"]) == (1.0, 1.0)
    empty = qv.detect_leakage_arrow(reader([], train.schema), test, ["k"])
    assert (empty["train_rows"], empty["detected"], empty["train_overlap_rate"], empty["test_overlap_rate"]) == (
        0, False, 0.0, 0.0)
    apart = qv.detect_leakage_arrow(train, pa.table({"k": pa.array([5], pa.int32())}), ["k"])
    assert (apart["detected"], apart["sample_fingerprints"], apart["truncated"]) == (False, [], False)
    assert isinstance(apart["train_overlap_rate"], float)
    hidden = qv.detect_leakage_arrow(train, test, ["k"], max_samples=0)
    assert (hidden["sample_fingerprints"], hidden["truncated"], hidden["overlap_count"]) == ([], True, 2)
    # Without columns every row has the same identity.
    nothing = pa.table({"x": [1, 2]}).select([])
    assert qv.detect_leakage_arrow(nothing, nothing, [])["overlap_count"] == 1


def test_key_resolution_and_compatibility(qv):
    train = pa.table({"a": pa.array([1], pa.int64()), "b": pa.array(["x"])})
    test = pa.table({"b": pa.array(["x"]), "a": pa.array([1], pa.int32())})
    with pytest.raises(qv.SchemaError) as info:
        qv.detect_leakage_arrow(train, test, ["a"])
    assert str(info.value) == "Schemas differ; logical leakage key 0 has incompatible Arrow fields"
    assert info.value.code == "QV_SCHEMA_MISMATCH"
    with pytest.raises(qv.SchemaError, match="^Schemas differ; logical leakage key 1 has incompatible"):
        qv.detect_leakage_arrow(train, test, ["b", "a"])
    # Train is resolved first, then test; the first missing name is reported.
    with pytest.raises(qv.SchemaError) as info:
        qv.detect_leakage_arrow(train, test.drop_columns(["b"]), ["zz", "b"])
    assert str(info.value) == "Key column `zz` is missing" and info.value.code == "QV_MISSING_COLUMN"
    with pytest.raises(qv.SchemaError, match="^Key column `b` is missing$"):
        qv.detect_leakage_arrow(train, test.drop_columns(["b"]), ["a", "b"])
    # Nullability matters, top-level field metadata does not.
    strict = pa.schema([pa.field("b", pa.string(), nullable=False)])
    with pytest.raises(qv.SchemaError, match="key 0 has incompatible"):
        qv.detect_leakage_arrow(train, pa.table({"b": ["x"]}, schema=strict), ["b"])
    tagged = pa.schema([pa.field("b", pa.string(), metadata={"k": "v"})])
    assert qv.detect_leakage_arrow(train, pa.table({"b": ["x"]}, schema=tagged), ["b"])["overlap_count"] == 1


def test_full_row_needs_identical_schemas(qv):
    read = []

    def watched(table):
        def batches():
            read.append(True)
            yield from table.to_batches()
        return pa.RecordBatchReader.from_batches(table.schema, batches())

    a = pa.table({"x": [1]})
    for other in (pa.table({"x": [1]}).replace_schema_metadata({"m": "1"}), pa.table({"y": [1]}),
                  pa.table({"x": pa.array([1], pa.int32())})):
        with pytest.raises(qv.SchemaError) as info:
            qv.detect_leakage_arrow(watched(a), watched(other), [])
        assert str(info.value) == "Schemas differ; full-row leakage detection requires identical Arrow schemas"
    assert read == []


def test_schema_mismatches_note_what_differs(qv):
    table = pa.table({"id": [1, 2], "s": ["a", "b"]})
    # What pandas leaves on a table it made: its own schema metadata, which one side only has.
    from_pandas = table.replace_schema_metadata({"pandas": json.dumps({"index_columns": [], "columns": []})})
    tagged = table.cast(pa.schema([pa.field("id", pa.int64(), metadata={"unit": "m"}), ("s", pa.string())]))
    full_row = "Schemas differ; full-row leakage detection requires identical Arrow schemas"
    cases = [
        (from_pandas, table, [], full_row, 'the schema has metadata key "pandas" in train only'),
        (table, tagged, [], full_row, 'field 0 "id" has metadata key "unit" in test only'),
        (table, table.select(["s", "id"]), [], full_row, 'field "id" is at position 0 in train and 1 in test'),
        (table, table.cast(pa.schema([("id", pa.int32()), ("s", pa.string())])), ["s", "id"],
         "Schemas differ; logical leakage key 1 has incompatible Arrow fields",
         'key 1 "id" is Int64 in train and Int32 in test'),
    ]
    for train, test, keys, message, note in cases:
        with pytest.raises(qv.SchemaError) as info:
            qv.detect_leakage_arrow(train, test, keys)
        assert str(info.value) == message
        assert info.value.__notes__ == [note]


def test_errors_during_the_scan_leave_no_directory(qv, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    bad = pa.table({"k": pa.array([1.0], pa.float16())})
    with pytest.raises(qv.SchemaError, match='^Unsupported Arrow type `Float16` for canonical fingerprinting\nin column "k"$'):
        qv.detect_leakage_arrow(bad, bad, [])
    # A null Float16 cell still has an identity.
    nulls = pa.table({"k": pa.array([None], pa.float16())})
    assert qv.detect_leakage_arrow(nulls, nulls, ["k"])["overlap_count"] == 1
    # The stores reserve room for max_samples duplicate samples each (16 bytes per sample) when they are made.
    with pytest.raises(qv.ResourceLimitError):
        qv.detect_leakage_arrow(nulls, nulls, ["k"], max_samples=1000, max_memory_bytes=16000)
    train, test = overlapping_tables(20000, 100, 0)
    with pytest.raises(qv.ResourceLimitError) as info:
        qv.detect_leakage_arrow(train, test, [], max_memory_bytes=1 << 20, max_temp_bytes=64 * 1024)
    assert info.value.resource == "temporary storage"
    assert os.listdir(tmp_path) == []


def test_signature_and_arguments(qv):
    params = inspect.signature(qv.detect_leakage_arrow).parameters
    assert list(params) == ["train", "test", "keys", "max_samples", "max_memory_bytes", "max_temp_bytes"]
    assert params["max_samples"].default == 20
    table = pa.table({"k": [1]})
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        qv.detect_leakage_arrow(table, table, "k")
    assert qv.detect_leakage_arrow(train=table, test=table, keys=("k",))["keys"] == ["k"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'keys'"):
        qv.detect_leakage_arrow(table, table)


def int64_cell(v):
    return b"\x00" if v is None else b"\x04" + struct.pack("<q", v)


def utf8_cell(v):
    return b"\x00" if v is None else b"\x13" + text(v)


def distinct_identities(table, names, tag):
    """The identities of a table of Int64 and Utf8 columns, one per distinct row, from the identity layout."""
    cells = {pa.int64(): ("Int64", int64_cell), pa.string(): ("Utf8", utf8_cell)}
    fields = [table.schema.field(name) for name in names]
    out = set()
    for row in set(zip(*(table.column(name).to_pylist() for name in names))):
        data = tag
        for j, (field, value) in enumerate(zip(fields, row)):
            type_text, encode = cells[field.type]
            cell = encode(value)
            data += u64(j) + text(field.name) + text(type_text) + bytes([field.nullable]) + u64(len(cell)) + cell
        out.add(blake3.blake3(data).digest())
    return out


def leakage_shapes(seed):
    """Tables whose rows stress the identities: few distinct keys, texts sharing long prefixes (messages alike in
    their first blocks), texts past one hashing chunk, nulls, and a column that is null throughout."""
    rng = random.Random(seed)

    def table(n, spread):
        ids = [None if rng.random() < 0.03 else rng.randrange(spread) for _ in range(n)]
        texts = [None if i is None or i % 11 == 0 else "p" * (i % 200) + str(i % 7) + "q" * (1100 if i % 97 == 0 else 0)
                 for i in ids]
        return pa.table({"id": pa.array(ids, pa.int64()), "t": pa.array(texts, pa.string()),
                         "none": pa.array([None] * n, pa.string())})

    return table


# Which sides move into their stores: (train, test).
@pytest.mark.parametrize("n_train, n_test, spread, budget, moved", [
    (150000, 100000, 200000, 3 << 20, (True, True)),
    (60000, 100000, 200000, 3 << 20, (False, True)),
    (150000, 30000, 200000, 6 << 20, (True, False)),
    (20000, 15000, 30000, 536870912, (False, False)),
    (120000, 90000, 40, 3 << 20, (True, True)),  # a few keys repeated throughout
])
def test_paths_through_memory_and_stores_agree_with_set_arithmetic(qv, qvtest, n_train, n_test, spread, budget,
                                                                   moved):
    make = leakage_shapes(n_train + spread)
    train, test = make(n_train, spread), make(n_test, spread)
    for keys, names, tag in ((["id"], ["id"], KEY_TAG), (["t", "none"], ["t", "none"], KEY_TAG),
                             ([], ["id", "t", "none"], FULL_ROW_TAG)):
        a, b = distinct_identities(train, names, tag), distinct_identities(test, names, tag)
        common = sorted(a & b)
        def sides():
            return rebatched(train, [999, 0, 5000, 1, n_train]), rebatched(test, [3000, n_test])
        got = qv.detect_leakage_arrow(*sides(), keys, max_samples=7, max_memory_bytes=budget)
        assert got == {
            "detected": bool(common), "mode": "key" if keys else "full_row", "keys": keys,
            "train_rows": n_train, "test_rows": n_test, "overlap_count": len(common),
            "train_overlap_rate": len(common) / len(a), "test_overlap_rate": len(common) / len(b),
            "sample_fingerprints": [d.hex() for d in common[:7]], "truncated": len(common) > 7,
        }, (keys, budget)
        assert qvtest.leakage_sides(*sides(), keys, budget) == moved, (keys, budget)
