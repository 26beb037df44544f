"""diff_arrow: rows and keys against a Python model (encoding_oracle), the display of key values, the in-memory
comparison, the output files (read back with pyarrow) and the argument checks."""

import datetime
import decimal
import inspect
import json
import math
import os
import pathlib
import stat
import struct

import pyarrow as pa
import pyarrow.ipc
import pytest

import encoding_oracle as oracle
from conftest import peer_module

NEVER = {"spill": "never"}


def u64(n):
    return n.to_bytes(8, "little")


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


NESTED = (pa.types.is_list, pa.types.is_large_list, pa.types.is_fixed_size_list, pa.types.is_struct,
          pa.types.is_map)
BYTES = (pa.types.is_string, pa.types.is_large_string, pa.types.is_binary, pa.types.is_large_binary,
         pa.types.is_string_view, pa.types.is_binary_view)


def compact_cell(arrow_type, encoding):
    """A record's cell from the canonical encoding: the value's bytes less what the column already says."""
    if any(test(arrow_type) for test in NESTED):
        return varint(len(encoding)) + encoding
    if any(test(arrow_type) for test in BYTES):
        size = int.from_bytes(encoding[1:9], "little")
        return varint(size) + encoding[9:]
    return encoding[1:]  # the type tag goes


def model_row(table, keys, i, display=None):
    """Key bytes and record of row i, from the canonical cell encodings; `display` is the kept display key of a
    layout with a nested key column."""
    names = table.schema.names
    columns = [column.combine_chunks() for column in table.columns]
    positions = [names.index(name) for name in keys]
    key_bytes, compact = b"", b""
    for position in positions:
        enc = oracle.encode_cell(columns[position], i)
        key_bytes += u64(position) + u64(len(enc)) + enc
        present = columns[position][i].is_valid
        compact += b"\x01" + compact_cell(columns[position].type, enc) if present else b"\x00"
    values = [c for c in range(len(columns)) if c not in positions]
    bitmap = bytearray((len(values) + 7) // 8)
    cells = b""
    for v, c in enumerate(values):
        if columns[c][i].is_valid:
            cells += compact_cell(columns[c].type, oracle.encode_cell(columns[c], i))
        else:
            bitmap[v // 8] |= 1 << (v % 8)
    body = varint(len(compact)) + compact
    if display is not None:
        body += varint(len(display.encode())) + display.encode()
    body += bytes(bitmap) + cells
    return key_bytes, varint(len(body)) + body


def diff_rows(qvtest, table, keys, **reader):
    """The rows built one at a time and a group at a time, which must be the same."""
    single = qvtest.diff_rows(table.to_reader(**reader), keys, False)
    assert qvtest.diff_rows(table.to_reader(**reader), keys, True) == single
    return single


def test_key_bytes_display_keys_and_records_match_the_model(qvtest):
    table = pa.table({
        "id": pa.array([1, None, 42, 256], pa.int64()),
        "region": pa.array(["EU", "EU", "EU", None]),
        "note": pa.array(["", None, "x", "y"]),
    })
    rows = diff_rows(qvtest, table, ["id", "region"])
    assert [r[1] for r in rows] == ["1\x1fEU", "<null>\x1fEU", "42\x1fEU", "256\x1f<null>"]
    for i, (key, _, record) in enumerate(rows):
        assert (key, record) == model_row(table, ["id", "region"], i)
    # Byte for byte: Int64 1 at position 0 is position, length 9, tag 4 and the value; a null is one zero byte.
    single = diff_rows(qvtest, table, ["id"])
    assert single[0][0] == u64(0) + u64(9) + b"\x04" + u64(1)
    assert single[1][0] == u64(0) + u64(1) + b"\x00"
    # Its record: the length, the compact key (present, the value), then the other columns' null bitmap and cells.
    assert single[0][2] == varint(15) + varint(9) + b"\x01" + u64(1) + b"\x00" + varint(2) + b"EU" + varint(0)
    # A key listed twice contributes its cell twice.
    assert diff_rows(qvtest, table, ["id", "id"])[2][1] == "42\x1f42"
    # Null and the empty string are different values, so the records differ.
    nulls = pa.table({"id": [1, 1], "note": pa.array([None, ""])})
    a, b = diff_rows(qvtest, nulls, ["id"])
    assert a[0] == b[0] and a[2] != b[2]


def test_rows_of_every_scalar_kind_match_the_model(qvtest):
    # Rows are built a group at a time, column by column, in batches that start inside their arrays (slices):
    # columns without nulls are copied by whole cells, those with nulls cell by cell, and a nested column takes
    # the row-by-row path. Values of 40 KiB end a group early.
    n = 150
    big = "w" * 40000
    columns = {
        "i8": pa.array([i % 100 - 50 for i in range(n)], pa.int8()),
        "u16": pa.array(range(n), pa.uint16()),
        "i32": pa.array([-i * 7919 for i in range(n)], pa.int32()),
        "u64": pa.array([2**64 - 1 - i for i in range(n)], pa.uint64()),
        "f32": pa.array([i / 3 for i in range(n)], pa.float32()),
        "f64": pa.array([i * 1.5 for i in range(n)], pa.float64()),
        "flag": pa.array([i % 3 == 0 for i in range(n)]),
        "day": pa.array(range(n), pa.date32()),
        "at": pa.array(range(n), pa.timestamp("us", "UTC")),
        "amount": pa.array([decimal.Decimal(i) / 100 for i in range(n)], pa.decimal128(12, 2)),
        "s": pa.array([big if i % 41 == 7 else "s" * (i % 20) for i in range(n)]),
        "ls": pa.array(["x" * (i % 5) for i in range(n)], pa.large_string()),
        "b": pa.array([bytes([i % 256]) * (i % 3) for i in range(n)], pa.binary()),
        "lb": pa.array([b"y" * (i % 4) for i in range(n)], pa.large_binary()),
        "sv": pa.array(["view-" * (i % 4) for i in range(n)], pa.string_view()),
        "bv": pa.array([b"z" * (i % 17) for i in range(n)], pa.binary_view()),
    }
    plain = pa.table(columns).slice(5)
    masked = pa.table({name: pa.array([None if (i + len(name)) % 9 == 0 else v for i, v in enumerate(arr.to_pylist())],
                                      arr.type) for name, arr in columns.items()}).slice(3)
    nested = masked.append_column("list", pa.array([[i, None] if i % 5 else None for i in range(n - 3)],
                                                   pa.list_(pa.int64())))
    for table, keys in [(plain, ["i32"]), (plain, ["s", "flag", "bv"]), (masked, ["i32"]),
                        (masked, ["s", "flag", "day"]), (nested, ["i32", "list"])]:
        rows = diff_rows(qvtest, table, keys, max_chunksize=37)
        assert len(rows) == table.num_rows
        for i, (key, display, record) in enumerate(rows):
            kept = display if "list" in keys else None
            assert (key, record) == model_row(table, keys, i, kept), (keys, i)


def removed_keys(qv, array, **kwargs):
    before = pa.table({"k": array})
    after = before.schema.empty_table()
    result = qv.diff_arrow(before, after, ["k"], **NEVER, **kwargs)
    return result["removed_keys"]


def ts(text):
    return datetime.datetime.fromisoformat(text)


DISPLAY_CASES = [
    (pa.array([1.0, 0.25, 1e20, math.nan, math.inf, -math.inf, 1.5e-7, -0.0]),
     ["1.0", "0.25", "1e20", "NaN", "inf", "-inf", "1.5e-7", "-0.0"]),
    (pa.array([0.1, 3.4028234663852886e38], pa.float32()), ["0.1", "3.4028235e38"]),
    (pa.array([True, False]), ["true", "false"]),
    (pa.array([-5, 127], pa.int8()), ["-5", "127"]),
    (pa.array([2**64 - 1], pa.uint64()), ["18446744073709551615"]),
    (pa.array(["é tab\t", ""]), ["é tab\t", ""]),
    (pa.array([b"\x00\xff", b""], pa.binary()), ["00ff", ""]),
    (pa.array([datetime.date(2024, 1, 31), datetime.date(1, 1, 1)], pa.date32()), ["2024-01-31", "0001-01-01"]),
    (pa.array([-719528 - 1, 3000000], pa.int32()).cast(pa.date32()), ["-0001-12-31", "+10183-09-21"]),
    (pa.array([ts("2024-01-31T08:05:09")], pa.timestamp("s")), ["2024-01-31T08:05:09"]),
    (pa.array([1706688309123, 1706688309000], pa.timestamp("ms")),
     ["2024-01-31T08:05:09.123", "2024-01-31T08:05:09"]),
    (pa.array([1706688309000123, 1706688309120000], pa.timestamp("us")),
     ["2024-01-31T08:05:09.000123", "2024-01-31T08:05:09.120"]),
    (pa.array([1706688309000000001], pa.timestamp("ns")), ["2024-01-31T08:05:09.000000001"]),
    (pa.array([0, -1], pa.timestamp("s", tz="+05:30")), ["1970-01-01T05:30:00+05:30", "1970-01-01T05:29:59+05:30"]),
    (pa.array([0], pa.timestamp("s", tz="UTC")), ["1970-01-01T00:00:00Z"]),
    # Berlin springs forward at 01:00 UTC on 2024-03-31.
    (pa.array([ts("2024-03-31T00:30:00+00:00"), ts("2024-03-31T01:30:00+00:00")], pa.timestamp("s", tz="Europe/Berlin")),
     ["2024-03-31T01:30:00+01:00", "2024-03-31T03:30:00+02:00"]),
    (pa.array([decimal.Decimal("123.45"), decimal.Decimal("-0.05")], pa.decimal128(5, 2)), ["123.45", "-0.05"]),
    (pa.array([[1, 2, None], []], pa.list_(pa.int64())), ["[1, 2, null]", "[]"]),
    (pa.array([{"a": 1, "b": "x"}], pa.struct([("a", pa.int32()), ("b", pa.utf8())])), ["{a: 1, b: x}"]),
]


@pytest.mark.parametrize("array,expected", DISPLAY_CASES, ids=[str(c[0].type) for c in DISPLAY_CASES])
def test_display_of_key_values(qv, array, expected):
    assert sorted(removed_keys(qv, array)) == sorted(expected, key=lambda s: s.encode())


def test_timestamps_at_the_ends_of_the_64_bit_range(qv):
    # The ends of int64 nanoseconds fall inside the calendar: date and fraction from exact arithmetic.
    def expected(ticks):
        seconds, nanos = divmod(ticks, 10**9)
        when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
        return f"{when.isoformat()}.{nanos:09d}"
    ends = [-(2**63), 2**63 - 1]
    assert sorted(removed_keys(qv, pa.array(ends, pa.timestamp("ns")))) == sorted(expected(t) for t in ends)
    # In coarser units they lie outside it and display as error texts.
    for unit in ("us", "ms", "s"):
        assert all(text.startswith("ERROR: ") for text in removed_keys(qv, pa.array(ends, pa.timestamp(unit))))


def test_decimal_scales_at_and_beyond_the_displayable_range(qv):
    # Arrow types allow any int32 scale, but the columnar library formats -38 to 38 only. Inside, the positional
    # text comes from exact decimal arithmetic; beyond, a short error text, even at the ends of the int32 range
    # (where the positional text would take gigabytes per value).
    def decimals(unscaled, scale):
        data = b"".join(v.to_bytes(16, "little", signed=True) for v in unscaled)
        return pa.Array.from_buffers(pa.decimal128(38, scale), len(unscaled), [None, pa.py_buffer(data)])

    unscaled = [12345, -1, 0, 10**38 - 1]
    for scale in (38, -38):
        expected = [format(decimal.Decimal(v).scaleb(-scale, decimal.Context(prec=80)), "f") for v in unscaled]
        assert sorted(removed_keys(qv, decimals(unscaled, scale))) == sorted(expected)
    for scale in (39, -39, 2**31 - 1, -(2**31)):
        expected = [f"ERROR: Decimal128 value {v} with scale {scale} is outside the displayable scales -38 to 38"
                    for v in unscaled]
        assert sorted(removed_keys(qv, decimals(unscaled, scale))) == sorted(expected)


def test_unknown_zone_and_unencodable_keys_fail(qv):
    # Outside the years the calendar shows, the value displays as an error text and does not fail the diff.
    [text] = removed_keys(qv, pa.array([12000000], pa.int32()).cast(pa.date32()))
    assert text.startswith("ERROR: ")
    with pytest.raises(qv.QuorValentArrowError, match="Mars/Olympus"):
        removed_keys(qv, pa.array([0], pa.timestamp("s", tz="Mars/Olympus")))
    with pytest.raises(qv.SchemaError, match="Unsupported Arrow type `Time32"):
        removed_keys(qv, pa.array([1], pa.time32("s")))
    # A null key of any type encodes as the single zero byte and shows as <null>.
    assert removed_keys(qv, pa.array([None], pa.time32("s"))) == ["<null>"]


def diff(qv, before, after, keys=("id",), **kwargs):
    kwargs.setdefault("spill", "never")
    return qv.diff_arrow(before, after, list(keys), **kwargs)


def lines(path):
    return [json.loads(line) for line in pathlib.Path(path).read_text("utf-8").splitlines()]


def test_event_order_counts_and_samples(qv, tmp_path):
    before = pa.table({"id": [1, 2, 3], "v": ["a", "b", "c"], "w": [1, 1, 1]})
    after = pa.table({"id": [2, 3, 4], "v": ["b", "C", "d"], "w": [1, 1, None]})
    out = tmp_path / "out.jsonl"
    result = diff(qv, before, after, output_path=str(out))
    assert lines(out) == [
        {"kind": "changed", "key": "3", "columns": ["v"]},
        {"kind": "added", "key": "4"},
        {"kind": "removed", "key": "1"},
    ]
    assert result == {
        "keys": ["id"], "before_rows": 3, "after_rows": 3,
        "added_count": 1, "removed_count": 1, "changed_count": 1,
        "added_keys": ["4"], "removed_keys": ["1"], "changed": [{"key": "3", "columns": ["v"]}],
        "truncated": False,
        "metrics": {"partitions": 0, "temp_bytes": out.stat().st_size,
                    "peak_memory_bytes": result["metrics"]["peak_memory_bytes"], "peak_temp_bytes": 1048576,
                    "output_records": 3},
    }
    # What was held: the output's buffer and three small rows, the same on every run.
    assert 9216 < result["metrics"]["peak_memory_bytes"] < 65536
    assert diff(qv, before, after, output_path=str(out))["metrics"] == result["metrics"]
    # Keys order by their encoded bytes: 256 is 00 01 ... and comes before 1.
    diff(qv, pa.table({"id": pa.array([], pa.int64())}), pa.table({"id": [1, 256]}), output_path=str(out))
    assert [e["key"] for e in lines(out)] == ["256", "1"]


def test_changed_columns_name_null_against_value_and_are_empty_when_unseen(qv):
    before = pa.table({"id": [1], "a": pa.array([None], pa.utf8()), "b": [5]})
    after = pa.table({"id": [1], "a": [""], "b": [6]})
    assert diff(qv, before, after)["changed"] == [{"key": "1", "columns": ["a", "b"]}]
    unseen = diff(qv, before, after, max_samples=0)
    assert unseen["changed_count"] == 1 and unseen["changed"] == [] and unseen["truncated"]


def watched(table, log, name):
    def produce():
        yield from table.to_batches()
        log.append(name)
    return pa.RecordBatchReader.from_batches(table.schema, produce())


def test_duplicates_missing_keys_and_column_lists_fail_after_before_is_read(qv):
    log = []
    before = pa.table({"id": [1, 2], "v": [1, 2]})
    with pytest.raises(qv.QuorValentError, match=r"^Duplicate key `7`; diff keys must be unique$") as info:
        diff(qv, watched(before, log, "before"), pa.table({"id": [7, 8, 7], "v": [1, 2, 3]}))
    assert info.value.code == "QV_DUPLICATE_KEY" and log == ["before"]
    with pytest.raises(qv.SchemaError, match="^Key column `id` is missing$"):
        diff(qv, watched(before, log, "before"), pa.table({"x": [1]}))
    assert log == ["before", "before"]
    with pytest.raises(qv.SchemaError) as info:
        diff(qv, before, pa.table({"v": [1], "id": [1]}))
    # The message alone: pytest's match reads the note after it too.
    assert str(info.value) == "Schemas differ; normalize columns before row-level diff"
    nullability = pa.schema([pa.field("id", pa.int64(), nullable=False), pa.field("v", pa.int64())])
    with pytest.raises(qv.SchemaError, match="normalize columns"):
        diff(qv, before, pa.table({"id": [1], "v": [1]}, schema=nullability))


# The message stays fixed; a note says where the column lists part, in either strategy.
@pytest.mark.parametrize("spill", ["never", "auto"])
def test_a_column_list_mismatch_notes_the_first_field_that_differs(qv, spill):
    table = pa.table({"id": [1, 2], "s": ["a", "b"]})
    cases = [
        (table.cast(pa.schema([("id", pa.int64()), ("s", pa.string_view())])),
         'field 1 "s" is Utf8 in before and Utf8View in after'),
        (table.select(["s", "id"]), 'field "id" is at position 0 in before and 1 in after'),
        (table.rename_columns(["id", "t"]), 'field 1 is "s" in before and "t" in after'),
        (table.cast(pa.schema([pa.field("id", pa.int64(), nullable=False), ("s", pa.string())])),
         'field 0 "id" is nullable in before and non-null in after'),
        (table.append_column("u", pa.array([1, 2])), 'field 2 "u" is in after only'),
    ]
    for after, note in cases:
        with pytest.raises(qv.SchemaError) as info:
            diff(qv, table, after, spill=spill)
        assert str(info.value) == "Schemas differ; normalize columns before row-level diff"
        assert info.value.__notes__ == [note]


def test_the_same_rows_from_polars_differ_in_their_text_type(qv):
    polars = peer_module("polars")
    with pytest.raises(qv.SchemaError) as info:
        diff(qv, pa.table({"id": [1, 2], "s": ["a", "b"]}), polars.DataFrame({"id": [1, 2], "s": ["a", "b"]}))
    assert info.value.__notes__ == ['field 1 "s" is Utf8 in before and Utf8View in after']


def test_memory_limits_name_the_side_budget_or_the_account(qv):
    small = 3 * 1048576
    with pytest.raises(qv.ResourceLimitError, match="diff partition memory") as info:
        diff(qv, pa.table({"id": range(100000), "v": range(100000)}), pa.table({"id": [1], "v": [1]}),
             max_memory_bytes=small)
    assert info.value.limit_bytes == small
    # Each side fits alone; `after`'s rows are all added, so it keeps them all beside `before`.
    half = pa.table({"id": range(30000), "v": range(30000)})
    added = pa.table({"id": range(30000, 60000), "v": range(30000)})
    with pytest.raises(qv.ResourceLimitError, match=r"^Resource limit exceeded for memory: requested \d+ ") as info:
        diff(qv, half, added, max_memory_bytes=small)
    assert info.value.limit_bytes == small


def test_cells_compare_by_their_canonical_bytes(qv):
    def floats(*bit_patterns):
        return pa.array(struct.unpack(f"<{len(bit_patterns)}d", struct.pack(f"<{len(bit_patterns)}Q", *bit_patterns)))
    keys = pa.array([1, 2, 3])
    # 0.0, -0.0, a quiet NaN, and a NaN with another payload
    before = pa.table({"id": keys, "v": floats(0x0, 0x7FF8000000000000, 0x7FF8000000000000)})
    after = pa.table({"id": keys, "v": floats(0x8000000000000000, 0x7FF8000000000001, 0x7FF8000000000000)})
    assert [change["key"] for change in diff(qv, before, after)["changed"]] == ["1", "2"]


def test_identical_one_row_streams_in_memory(qv):
    table = pa.table({"id": [1], "v": ["x"]})
    result = diff(qv, table, table)
    assert result["metrics"] == {"partitions": 0, "temp_bytes": 0,
                                 "peak_memory_bytes": result["metrics"]["peak_memory_bytes"], "peak_temp_bytes": 0,
                                 "output_records": 0}
    assert 0 < result["metrics"]["peak_memory_bytes"] < 65536
    assert result["added_count"] == result["removed_count"] == result["changed_count"] == 0
    assert not result["truncated"]
    empty = pa.table({"id": pa.array([], pa.int64())})
    assert diff(qv, empty, empty)["metrics"]["peak_memory_bytes"] == 0


def test_output_files_are_complete_or_untouched(qv, tmp_path, monkeypatch):
    before = pa.table({"id": [1, 2]})
    after = pa.table({"id": [3, 4]})
    target = tmp_path / "out.jsonl"
    target.write_text("previous")
    with pytest.raises(qv.ResourceLimitError, match="diff output records: requested 1 with 3 used and 3 allowed"):
        diff(qv, before, after, output_path=str(target), max_output_records=3)
    assert target.read_text() == "previous" and sorted(os.listdir(tmp_path)) == ["out.jsonl"]
    with pytest.raises(qv.QuorValentIoError) as info:
        diff(qv, before, after, output_path=str(tmp_path / "missing" / "x.jsonl"))
    assert str(info.value) == "Diff output parent directory does not exist"  # and a note, which match() reads
    assert sorted(os.listdir(tmp_path)) == ["out.jsonl"]
    # With no limit left but nothing to write, the file is written empty.
    diff(qv, before, before, output_path=str(target), max_output_records=0)
    assert target.read_bytes() == b""
    # A bare file name lands in the current directory.
    monkeypatch.chdir(tmp_path)
    assert diff(qv, before, after, output_path="bare.jsonl")["metrics"]["output_records"] == 4
    assert len(lines(tmp_path / "bare.jsonl")) == 4


def make_target(kind, path):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the numbers of the null device
    elif kind == "directory":
        path.mkdir()
    elif kind == "dangling link":
        path.symlink_to("nowhere")
    elif kind == "link to a directory":
        (path.parent / "d").mkdir()
        path.symlink_to("d")


def unread_stream(read):
    """A stream that notes in `read` when a batch is taken from it."""
    def batches():
        read.append(True)
        yield pa.record_batch({"id": pa.array([1], pa.int64())})
    return pa.RecordBatchReader.from_batches(pa.schema({"id": pa.int64()}), batches())


@pytest.mark.parametrize("kind", ["fifo", "device", "directory", "dangling link", "link to a directory"])
@pytest.mark.parametrize("output_format", ["jsonl", "arrow"])
def test_output_targets_that_are_no_files_are_refused_before_any_batch_is_read(qv, tmp_path, kind, output_format):
    if kind == "device" and os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    target = tmp_path / "out"
    make_target(kind, target)
    listing, mode = sorted(os.listdir(tmp_path)), os.lstat(target).st_mode
    read = []
    with pytest.raises(qv.QuorValentIoError) as info:
        qv.diff_arrow(unread_stream(read), unread_stream(read), ["id"], output_path=str(target),
                      output_format=output_format)
    assert str(info.value) == f"Diff output path `{target}` is neither a regular file nor a link to one"
    assert info.value.code == "QV_IO"
    assert read == []
    assert sorted(os.listdir(tmp_path)) == listing and os.lstat(target).st_mode == mode


@pytest.mark.parametrize("spill", ["never", "auto"])
def test_an_output_that_cannot_be_written_is_refused_before_any_batch_is_read(qv, tmp_path, spill):
    (tmp_path / "file").write_text("")
    missing = str(tmp_path / "missing" / "out.jsonl")
    cases = [
        (missing, "Diff output parent directory does not exist", [f'for output path "{missing}"']),
        (str(tmp_path / "file" / "out.jsonl"), "Diff output parent directory does not exist",
         [f'for output path "{tmp_path / "file" / "out.jsonl"}"']),
        # The proc file system takes no new files, whoever asks, and says that there is no such file.
        ("/proc/self/out.jsonl", "Diff output path `/proc/self/out.jsonl` cannot be created: No such file or directory",
         None),
    ]
    for path, message, notes in cases:
        read = []
        with pytest.raises(qv.QuorValentIoError) as info:
            qv.diff_arrow(unread_stream(read), unread_stream(read), ["id"], output_path=path, spill=spill)
        assert (str(info.value), getattr(info.value, "__notes__", None)) == (message, notes)
        assert read == []
    assert sorted(os.listdir(tmp_path)) == ["file"]
    # The errors that come before it keep their place: an empty key list, a key `before` lacks.
    with pytest.raises(qv.QuorValentError, match="^At least one key column is required$"):
        qv.diff_arrow(unread_stream([]), unread_stream([]), [], output_path=missing, spill=spill)
    with pytest.raises(qv.SchemaError, match="^Key column `k` is missing$"):
        qv.diff_arrow(unread_stream([]), unread_stream([]), ["k"], output_path=missing, spill=spill)


@pytest.mark.skipif(os.geteuid() == 0, reason="the mode bits bind no privileged process")
def test_an_output_folder_without_write_permission_is_refused_before_any_batch_is_read(qv, tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir(mode=0o500)
    read = []
    with pytest.raises(qv.QuorValentIoError) as info:
        qv.diff_arrow(unread_stream(read), unread_stream(read), ["id"], output_path=str(folder / "out.jsonl"))
    assert str(info.value) == f"Diff output path `{folder / 'out.jsonl'}` cannot be created: Permission denied"
    assert read == []


@pytest.mark.parametrize("kind, mode", [("file", 0o644), ("file", 0o604), ("link to a file", 0o640), ("new file", None)],
                         ids=["file 0644", "file 0604", "link to a file 0640", "new file"])
def test_output_replaces_the_file_a_link_leads_to_and_keeps_its_permission_bits(qv, tmp_path, kind, mode):
    before = pa.table({"id": [1, 2]})
    after = pa.table({"id": [2, 3]})
    target = tmp_path / "out.jsonl"
    written = target
    if kind == "link to a file":
        (tmp_path / "real").mkdir()
        written = tmp_path / "real" / "data.jsonl"
        target.symlink_to("real/data.jsonl")
    if mode is not None:
        written.write_text("previous")
        written.chmod(mode)
    previous_mask = os.umask(0o027)
    try:
        diff(qv, before, after, output_path=str(target))
    finally:
        os.umask(previous_mask)
    assert lines(written) == [{"kind": "added", "key": "3"}, {"kind": "removed", "key": "1"}]
    # A new file gets what open() gives it: 0666 less the creation mask.
    assert stat.S_IMODE(os.lstat(written).st_mode) == (0o666 & ~0o027 if mode is None else mode)
    assert target.is_symlink() == (kind == "link to a file")
    assert not [name for name in os.listdir(written.parent) if name.startswith(".tmp")]


def test_arrow_ipc_output_reads_back(qv, tmp_path):
    before = pa.table({"id": [1, 2, 3], "price": [1.0, 2.0, 3.0], "qty": [1, 1, 1]})
    after = pa.table({"id": [2, 3, 4], "price": [2.0, 3.5, 4.0], "qty": [1, 2, 1]})
    paths = {}
    for fmt in ("arrow", "ipc"):
        paths[fmt] = tmp_path / f"out.{fmt}"
        result = diff(qv, before, after, output_path=str(paths[fmt]), output_format=fmt)
    assert paths["arrow"].read_bytes() == paths["ipc"].read_bytes()
    reader = pa.ipc.open_file(str(paths["arrow"]))
    schema = reader.schema
    assert schema.names == ["kind", "key", "columns_json"]
    assert [f.type for f in schema] == [pa.utf8()] * 3
    assert [f.nullable for f in schema] == [False, False, True]
    assert schema.metadata is None
    assert reader.num_record_batches == 3
    assert [reader.get_batch(i).num_rows for i in range(3)] == [1, 1, 1]
    assert reader.read_all().to_pylist() == [
        {"kind": "changed", "key": "3", "columns_json": '["price","qty"]'},
        {"kind": "added", "key": "4", "columns_json": None},
        {"kind": "removed", "key": "1", "columns_json": None},
    ]
    # Each event charges 4 * (key + columns_json) + 4096 bytes of temporary storage.
    assert result["metrics"]["temp_bytes"] == (4 * (1 + 15) + 4096) + 2 * (4 * 1 + 4096)
    # Without events the file holds the schema and no batch.
    diff(qv, before, before, output_path=str(paths["ipc"]), output_format="ipc", max_output_records=0)
    empty = pa.ipc.open_file(str(paths["ipc"]))
    assert empty.num_record_batches == 0 and empty.schema.names == ["kind", "key", "columns_json"]


def test_arguments(qv, tmp_path):
    t = pa.table({"id": [1]})
    for spill in ("AUTO", "Never", ""):
        with pytest.raises(qv.ContractError, match=f"^Unsupported spill policy `{spill}`; expected `auto` or `never`$"):
            qv.diff_arrow(t, t, ["id"], spill=spill)
    with pytest.raises(qv.ContractError, match="^Unsupported diff output format `JSONL`; expected jsonl or arrow$"):
        diff(qv, t, t, output_path=str(tmp_path / "o"), output_format="JSONL")
    with pytest.raises(qv.ContractError, match="spill policy"):
        qv.diff_arrow(t, t, ["id"], output_path=str(tmp_path / "o"), output_format="xml", spill="x")
    # The format is looked at only with an output path.
    assert diff(qv, t, t, output_format="xml")["metrics"]["output_records"] == 0
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(qv.QuorValentError, match="^At least one key column is required$") as info:
        diff(qv, t, t, keys=())
    assert info.value.code == "QV_NO_KEY_COLUMNS"
    with pytest.raises(TypeError):
        qv.diff_arrow(t, t, "id")
    for name in ("max_memory_bytes", "max_temp_bytes", "max_output_records", "max_samples"):
        with pytest.raises(TypeError):
            qv.diff_arrow(t, t, ["id"], spill="never", **{name: None})
    with pytest.raises(OverflowError):
        qv.diff_arrow(t, t, ["id"], spill="never", max_samples=-1)
    with pytest.raises(TypeError, match="'PosixPath' object is not an instance of 'str'"):
        qv.diff_arrow(t, t, ["id"], spill="never", output_path=tmp_path / "o")
    result = qv.diff_arrow(t, t, ["id"], 1 << 29, 1 << 32, 10, 10, None, "jsonl", None, None, None,
                           "never")
    assert result["keys"] == ["id"]
    params = inspect.signature(qv.diff_arrow).parameters
    assert list(params) == ["before", "after", "keys", "max_memory_bytes", "max_temp_bytes", "max_output_records",
                            "max_samples", "output_path", "output_format", "before_row_count_hint",
                            "after_row_count_hint", "input_bytes_hint", "spill"]
    assert params["spill"].default == "auto" and params["output_path"].default is None
