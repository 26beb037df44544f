"""Shared pyarrow fixtures for the encoding and fingerprint tests: one table mixing every supported type with
nulls, nested values, empty strings and edge values."""

import math
import struct
from datetime import date, datetime
from decimal import Decimal

import pyarrow as pa

NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]


def mixed_table():
    n = 7
    entry = pa.struct([pa.field("k", pa.int8()), pa.field("s", pa.string(), nullable=False)])
    columns = {
        "i8": pa.array([-128, 127, None, 0, 5, -1, 1], pa.int8()),
        "i16": pa.array([-32768, None, 32767, 0, 1, -2, 3], pa.int16()),
        "i32": pa.array([None, -1, 2**31 - 1, -(2**31), 0, 7, 8], pa.int32()),
        "i64": pa.array([2**63 - 1, -(2**63), 3, 0, 1, -1, 42], pa.int64()),
        "u8": pa.array([255, 0, None, 1, 2, 3, 4], pa.uint8()),
        "u16": pa.array([65535, None, 0, 1, 2, 3, 4], pa.uint16()),
        "u32": pa.array([2**32 - 1, 0, 1, None, 2, 3, 4], pa.uint32()),
        "u64": pa.array([2**64 - 1, 0, 1, 2, None, 3, 4], pa.uint64()),
        "f32": pa.array([-0.0, 0.0, math.inf, None, float("nan"), 1.5, -2.25], pa.float32()),
        "f64": pa.array([-0.0, 0.0, NAN_PAYLOAD, float("nan"), None, -math.inf, 1e300], pa.float64()),
        "d32": pa.array([date(1970, 1, 1), date(1969, 12, 31), None, date(2024, 2, 29), date(1, 1, 1),
                         date(9999, 12, 31), date(2000, 1, 1)], pa.date32()),
        "d64": pa.array([0, -86400000, None, 86400000, 1, 2, 3], pa.date64()),
        "ts_s": pa.array([0, -1, None, 1, 2, 3, 4], pa.timestamp("s")),
        "ts_ms_utc": pa.array([0, None, 1700000000000, 1, 2, 3, 4], pa.timestamp("ms", tz="UTC")),
        "ts_us_paris": pa.array([datetime(2020, 1, 1), None, datetime(1900, 6, 1), datetime(2038, 1, 19),
                                 datetime(1970, 1, 1), datetime(2001, 9, 9), datetime(1999, 12, 31)],
                                pa.timestamp("us", tz="Europe/Paris")),
        "ts_ns": pa.array([None, 1, -(2**63) + 1, 2**63 - 1, 0, 5, 6], pa.timestamp("ns")),
        "dec": pa.array([Decimal("1.00"), Decimal("-99999999.99"), None, Decimal("0.01"), Decimal("0"),
                         Decimal("12.34"), Decimal("-0.50")], pa.decimal128(10, 2)),
        "dec38": pa.array([Decimal(10**37), -Decimal(10**37), Decimal(1), None, Decimal(0), Decimal(-1),
                           Decimal(2)], pa.decimal128(38, 0)),
        "flag": pa.array([True, False, None, True, True, False, None], pa.bool_()),
        "s": pa.array(["", "ab", None, "h\u00e9llo \u2603", "x" * 40, "", "z"], pa.string()),
        "ls": pa.array(["", None, "large", "q", "", "ww", "e"], pa.large_string()),
        "sv": pa.array(["short", "a string longer than twelve", None, "", "abcdefghijkl", "abcdefghijklm", "v"],
                       pa.string_view()),
        "b": pa.array([b"", b"\x00\xff", None, b"bin", b"", b"\x01", b"\x02"], pa.binary()),
        "lb": pa.array([None, b"", b"\xfe" * 30, b"x", b"y", b"z", b""], pa.large_binary()),
        "bv": pa.array([b"\x00" * 13, b"", None, b"tiny", b"0123456789abcdef", b"q", b"r"], pa.binary_view()),
        "list": pa.array([[1, None], [], None, [2**31 - 1], [None], [0, 0, 0], [5]], pa.list_(pa.int32())),
        "large_list": pa.array([["a", "", None], None, [], ["b"], [""], ["c", "d"], ["e"]],
                               pa.large_list(pa.string())),
        "fixed_list": pa.array([[1.0, -0.0], None, [None, 2.5], [3.0, 4.0], [5.0, None], [6.0, 7.0], [8.0, 9.0]],
                               pa.list_(pa.float64(), 2)),
        "strukt": pa.array([{"k": 5, "s": "x"}, None, {"k": None, "s": ""}, {"k": -1, "s": "y"},
                            {"k": 0, "s": "z"}, {"k": 1, "s": "w"}, {"k": 2, "s": "v"}], entry),
        "map": pa.array([[("a", 1), ("b", None)], None, [], [("", 0)], [("k", -5)], [("x", 1), ("y", 2)], []],
                        pa.map_(pa.string(), pa.int64())),
        "list_of_struct": pa.array([[{"k": 1, "s": "p"}, None], None, [], [{"k": None, "s": "q"}], [None],
                                    [{"k": 3, "s": ""}], []], pa.list_(entry)),
        "element_list": pa.array([[True], [], None, [False, True], [True], [False], []],
                                 pa.list_(pa.field("element", pa.bool_(), nullable=False))),
    }
    assert all(len(column) == n for column in columns.values())
    schema = pa.schema([pa.field(name, column.type, nullable=(name != "i64")) for name, column in columns.items()])
    return pa.table(list(columns.values()), schema=schema)


def reader(batches, schema=None):
    """A RecordBatchReader over explicit batches (empty ones included)."""
    batches = list(batches)
    return pa.RecordBatchReader.from_batches(schema or batches[0].schema, batches)


def rebatched(table, sizes):
    """The table's rows cut into batches of the given sizes (0 gives an empty batch), then the rest."""
    batches, start = [], 0
    for size in sizes:
        batches.append(table.slice(start, size).combine_chunks().to_batches()[0] if size else
                       pa.RecordBatch.from_pylist([], schema=table.schema))
        start += size
    if start < table.num_rows:
        batches.extend(table.slice(start).to_batches())
    return reader(batches, table.schema)
