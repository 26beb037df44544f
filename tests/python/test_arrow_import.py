"""Arrow streams imported through the C stream interface read back exactly what the producer holds."""
import decimal
import random
import struct

import pyarrow as pa
import pytest

from conftest import peer_module

TEMPORAL_STORAGE = {
    "date32": pa.int32(), "time32": pa.int32(),
    "date64": pa.int64(), "time64": pa.int64(), "timestamp": pa.int64(), "duration": pa.int64(),
}


def expected_cells(array):
    """pyarrow's own values in the form the dump hook gives: temporal types as their stored integers,
    decimals as unscaled integers, dictionaries decoded."""
    t = array.type
    for prefix, storage in TEMPORAL_STORAGE.items():
        if str(t).startswith(prefix):
            return array.view(storage).to_pylist()
    if pa.types.is_decimal(t):
        return [None if v is None else int(v.scaleb(t.scale)) for v in array.to_pylist()]
    return array.to_pylist()


def random_values(rng, kind, n):
    def maybe(make):
        return [None if rng.random() < 0.2 else make() for _ in range(n)]
    text = lambda: "".join(rng.choice("ab\u00e9\u65e5\U0001f600 ") for _ in range(rng.randrange(0, 20)))
    ints = lambda: maybe(lambda: rng.randrange(-1000, 1000))
    if kind == "bool":
        return maybe(lambda: rng.random() < 0.5)
    if kind == "text":
        return maybe(text)
    if kind == "bytes":
        return maybe(lambda: text().encode())
    if kind == "int":
        return ints()
    if kind == "float":
        return maybe(lambda: rng.uniform(-1e6, 1e6))
    raise AssertionError(kind)


def random_table(rng, n):
    cols = {}
    for name, typ in [("i8", pa.int8()), ("i16", pa.int16()), ("i32", pa.int32()), ("u8", pa.uint8()),
                      ("u16", pa.uint16()), ("u32", pa.uint32())]:
        cols[name] = pa.array(random_values(rng, "int", n), pa.int64()).cast(typ, safe=False)
    cols["i64"] = pa.array([None if rng.random() < 0.2 else rng.randrange(-2**63, 2**63) for _ in range(n)], pa.int64())
    cols["u64"] = pa.array([None if rng.random() < 0.2 else rng.randrange(0, 2**64) for _ in range(n)], pa.uint64())
    cols["b"] = pa.array(random_values(rng, "bool", n), pa.bool_())
    cols["f32"] = pa.array(random_values(rng, "float", n), pa.float32())
    cols["f64"] = pa.array(random_values(rng, "float", n), pa.float64())
    ints = pa.array(random_values(rng, "int", n), pa.int64())
    for name, typ in [("d32", pa.date32()), ("d64", pa.date64()), ("t32", pa.time32("ms")),
                      ("t64", pa.time64("ns")), ("ts", pa.timestamp("us", tz="Europe/Paris")),
                      ("ts_s", pa.timestamp("s")), ("dur", pa.duration("ms"))]:
        storage = TEMPORAL_STORAGE[str(typ).split("[")[0]]
        cols[name] = ints.cast(storage).view(typ)
    cols["dec"] = pa.array([None if rng.random() < 0.2 else decimal.Decimal(rng.randrange(-10**37, 10**37)).scaleb(-5)
                            for _ in range(n)], pa.decimal128(38, 5))
    texts = random_values(rng, "text", n)
    cols["utf8"] = pa.array(texts, pa.utf8())
    cols["large_utf8"] = pa.array(texts, pa.large_utf8())
    cols["utf8_view"] = pa.array(texts, pa.string_view())
    blobs = random_values(rng, "bytes", n)
    cols["bin"] = pa.array(blobs, pa.binary())
    cols["large_bin"] = pa.array(blobs, pa.large_binary())
    cols["bin_view"] = pa.array(blobs, pa.binary_view())
    cols["fsb"] = pa.array([None if rng.random() < 0.2 else bytes(rng.randrange(256) for _ in range(3)) for _ in range(n)],
                           pa.binary(3))
    lists = [None if rng.random() < 0.2 else random_values(rng, "int", rng.randrange(0, 4)) for _ in range(n)]
    cols["list"] = pa.array(lists, pa.list_(pa.int64()))
    cols["large_list"] = pa.array([None if v is None else [None if x is None else str(x) for x in v] for v in lists],
                                  pa.large_list(pa.utf8()))
    cols["fsl"] = pa.array([None if rng.random() < 0.2 else random_values(rng, "int", 3) for _ in range(n)],
                           pa.list_(pa.int32(), 3))
    structs = [None if rng.random() < 0.2 else {"a": rng.choice([None, rng.randrange(100)]),
                                                 "b": rng.choice([None, [], ["x", None, "yz"]])} for _ in range(n)]
    cols["struct"] = pa.array(structs, pa.struct([("a", pa.int32()), ("b", pa.list_(pa.string_view()))]))
    cols["list_struct"] = pa.array([None if rng.random() < 0.2 else [rng.choice([None, {"a": 1, "b": None}])]
                                    for _ in range(n)], pa.list_(pa.struct([("a", pa.int32()), ("b", pa.utf8())])))
    cols["map"] = pa.array([None if rng.random() < 0.2 else [(f"k{j}", rng.choice([None, j])) for j in range(rng.randrange(3))]
                            for _ in range(n)], pa.map_(pa.utf8(), pa.int64()))
    cols["dict"] = pa.array(random_values(rng, "text", n)).dictionary_encode()
    cols["null"] = pa.nulls(n)
    return pa.table(cols)


def dumped_columns(qvtest, stream):
    dump = qvtest.arrow_dump(stream)
    columns = [[] for _ in dump["fields"]]
    for batch in dump["batches"]:
        for k, cells in enumerate(batch):
            columns[k].extend(cells)
    return dump, columns


def assert_round_trip(qvtest, table, stream=None):
    dump, columns = dumped_columns(qvtest, table if stream is None else stream)
    assert [f[0] for f in dump["fields"]] == table.column_names
    for k, name in enumerate(table.column_names):
        expected = []
        for chunk in table.column(k).chunks:
            expected.extend(expected_cells(chunk))
        assert columns[k] == expected, name


@pytest.mark.parametrize("seed", range(4))
def test_random_tables_round_trip(qvtest, seed):
    rng = random.Random(seed)
    table = random_table(rng, 200)
    assert_round_trip(qvtest, table)
    # Slices give every column (and nested child) a non-zero offset.
    assert_round_trip(qvtest, table.slice(37, 101))
    assert_round_trip(qvtest, table.slice(199, 1))
    # Several batches, one of them empty, through a RecordBatchReader.
    batches = table.to_batches(max_chunksize=64)
    batches.insert(1, pa.RecordBatch.from_pylist([], schema=table.schema))
    reader = pa.RecordBatchReader.from_batches(table.schema, batches)
    assert_round_trip(qvtest, pa.Table.from_batches(batches, table.schema), reader)


def test_empty_table_and_stream_without_batches(qvtest):
    table = random_table(random.Random(9), 0)
    dump = qvtest.arrow_dump(pa.RecordBatchReader.from_batches(table.schema, []))
    assert dump["batches"] == []
    assert len(dump["fields"]) == table.num_columns
    assert_round_trip(qvtest, table)


def test_arrays_with_offsets_inside_nested_children(qvtest):
    # A struct whose children were sliced apart from the struct itself, and a list over a sliced child.
    child = pa.array([0, 1, 2, 3, 4, 5, None, 7], pa.int64()).slice(2)
    names = pa.array(["a", "b", "c", "d", "e", "f", "g", "h"]).slice(2)
    struct = pa.StructArray.from_arrays([child, names], names=["x", "y"],
                                        mask=pa.array([False, True, False, False, False, False])).slice(1)
    lists = pa.ListArray.from_arrays(pa.array([0, 2, 2, 5, 6], pa.int32()), child).slice(1)
    table = pa.table({"s": struct, "l": pa.concat_arrays([lists, lists])[:5]})
    assert_round_trip(qvtest, table)


def test_views_inline_and_out_of_line(qvtest):
    values = ["", "twelve bytes", "thirteen byte", "x" * 100, None, "\u65e5\u672c\u8a9e" * 3]
    for typ, data in [(pa.string_view(), values), (pa.binary_view(), [None if v is None else v.encode() for v in values])]:
        table = pa.table({"v": pa.array(data, typ)})
        assert_round_trip(qvtest, table)
        assert_round_trip(qvtest, table.slice(2, 3))


def test_metadata_of_schema_and_fields(qvtest):
    schema = pa.schema([pa.field("a", pa.int32(), nullable=False, metadata={"z": "1", "a": "2"})],
                       metadata={"origin": "test"})
    dump = qvtest.arrow_dump(pa.RecordBatchReader.from_batches(schema, []))
    assert dump["fields"] == [("a", "Int32", False, {b"a": b"2", b"z": b"1"})]
    assert dump["metadata"] == {b"origin": b"test"}


def _stream_of(array):
    batch = pa.record_batch([array], names=["c"])
    return pa.RecordBatchReader.from_batches(batch.schema, [batch])


def _i32(*values):
    return pa.py_buffer(struct.pack(f"<{len(values)}i", *values))


MALFORMED = [
    ("decreasing offsets",
     lambda: pa.Array.from_buffers(pa.utf8(), 3, [None, _i32(0, 5, 2, 6), pa.py_buffer(b"abcdef")]),
     'import array: expected non-decreasing offsets, found 2 after 5 at row 1 of "c" in batch 0'),
    ("decreasing list offsets",
     lambda: pa.Array.from_buffers(pa.list_(pa.int64()), 2, [None, _i32(0, 3, 1)], children=[pa.array([1, 2, 3])]),
     'import array: expected non-decreasing offsets, found 1 after 3 at row 1 of "c" in batch 0'),
    ("view past its buffer",
     lambda: pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(struct.pack("<i4sii", 20, b"shor", 0, 0)),
                                                          pa.py_buffer(b"short data")]),
     'import array: expected a view within the 10 bytes of variadic buffer 0, found offset 0 and length 20 '
     'at row 0 of "c" in batch 0'),
    ("view naming a missing buffer",
     lambda: pa.Array.from_buffers(pa.binary_view(), 1, [None, pa.py_buffer(struct.pack("<i4sii", 13, b"shor", 3, 0)),
                                                          pa.py_buffer(b"short data and more")]),
     'import array: expected a variadic buffer index below 1, found 3 at row 0 of "c" in batch 0'),
    ("invalid UTF-8",
     lambda: pa.Array.from_buffers(pa.utf8(), 2, [None, _i32(0, 1, 3), pa.py_buffer(b"a\xc3(")]),
     'import array: expected UTF-8 text, found an invalid sequence at byte 0 at row 1 of "c" in batch 0'),
    ("dictionary index out of range",
     lambda: pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int32()), pa.array(["a", "b"]), safe=False),
     'import array: expected a dictionary index below 2, found 5 at row 1 of "c" in batch 0'),
    ("null count against the bitmap",
     lambda: pa.Array.from_buffers(pa.int32(), 8, [pa.py_buffer(b"\xfe"), pa.py_buffer(b"\0" * 32)], null_count=5),
     'import array: expected a null count of 1 as the validity bitmap shows, found 5 at "c" in batch 0'),
    ("union type id",
     lambda: pa.Array.from_buffers(pa.sparse_union([pa.field("a", pa.int64()), pa.field("b", pa.utf8())]), 3,
                                   [None, pa.py_buffer(bytes([0, 7, 1]))], children=[pa.array([1, 2, 3]),
                                                                                      pa.array(["a", "b", "c"])]),
     'import array: expected a type id of the union, found 7 at row 1 of "c" in batch 0'),
]


@pytest.mark.parametrize("make,message", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_arrays_are_refused(qvtest, make, message):
    with pytest.raises(qvtest.QuorValentArrowError) as info:
        qvtest.arrow_dump(_stream_of(make()))
    assert str(info.value) == message


def _texts(type_, validity):
    """Four slots over b"x", b"\\xff\\xfe", b"y" and b"\\xc3" (the last two malformed), with the validity bits given."""
    pack = "<5q" if type_ == pa.large_utf8() else "<5i"
    return pa.Array.from_buffers(type_, 4, [pa.py_buffer(bytes([validity])), pa.py_buffer(struct.pack(pack, 0, 1, 3, 4, 5)),
                                            pa.py_buffer(b"x\xff\xfey\xc3")])


def _bad_text(row):
    return f'import array: expected UTF-8 text, found an invalid sequence at byte 0 at row {row} of "c" in batch 0'


# Text is checked in the valid slots a column shows, and nowhere else: not in a null slot, not beyond a slice.
TEXT_SLOTS = [
    ("null slot", 0b1101, 0, 3, ["x", None, "y"]),
    ("slice from the null slot", 0b1101, 1, 2, [None, "y"]),
    ("slice past the null slot", 0b1101, 2, 1, ["y"]),
    ("slice over a malformed valid slot", 0b1101, 1, 3, _bad_text(2)),
    ("malformed valid slot", 0b1111, 0, 3, _bad_text(1)),
]


@pytest.mark.parametrize("type_", [pa.utf8(), pa.large_utf8()])
@pytest.mark.parametrize("validity,offset,length,expected", [c[1:] for c in TEXT_SLOTS], ids=[c[0] for c in TEXT_SLOTS])
def test_text_is_checked_in_the_valid_slots_of_a_slice_only(qvtest, type_, validity, offset, length, expected):
    stream = _stream_of(_texts(type_, validity).slice(offset, length))
    if isinstance(expected, list):
        assert qvtest.arrow_dump(stream)["batches"] == [[expected]]
        return
    with pytest.raises(qvtest.QuorValentArrowError) as info:
        qvtest.arrow_dump(stream)
    assert str(info.value) == expected


def test_display_texts_of_pyarrow_types(qvtest):
    # Expected texts written out by hand from the display rules.
    cases = [
        (pa.null(), "Null"), (pa.bool_(), "Boolean"), (pa.int8(), "Int8"), (pa.uint64(), "UInt64"),
        (pa.float16(), "Float16"), (pa.float64(), "Float64"),
        (pa.timestamp("ms"), "Timestamp(ms)"), (pa.timestamp("us", tz="UTC"), 'Timestamp(\u00b5s, "UTC")'),
        (pa.timestamp("ns", tz="+01:00"), 'Timestamp(ns, "+01:00")'),
        (pa.date32(), "Date32"), (pa.date64(), "Date64"),
        (pa.time32("s"), "Time32(s)"), (pa.time64("us"), "Time64(\u00b5s)"), (pa.duration("ns"), "Duration(ns)"),
        (pa.month_day_nano_interval(), "Interval(MonthDayNano)"),
        (pa.binary(), "Binary"), (pa.large_binary(), "LargeBinary"), (pa.binary_view(), "BinaryView"),
        (pa.binary(7), "FixedSizeBinary(7)"),
        (pa.utf8(), "Utf8"), (pa.large_utf8(), "LargeUtf8"), (pa.string_view(), "Utf8View"),
        (pa.decimal128(10, 2), "Decimal128(10, 2)"), (pa.decimal256(40, -3), "Decimal256(40, -3)"),
        (pa.decimal32(5, 1), "Decimal32(5, 1)"), (pa.decimal64(15, 0), "Decimal64(15, 0)"),
        (pa.list_(pa.int64()), "List(Int64)"),
        (pa.list_(pa.field("item", pa.utf8(), nullable=False)), "List(non-null Utf8)"),
        (pa.large_list(pa.field("element", pa.float64())), "LargeList(Float64, field: 'element')"),
        (pa.list_(pa.field("Item", pa.int8())), "List(Int8, field: 'Item')"),
        (pa.list_(pa.field("", pa.int8())), "List(Int8, field: '')"),
        (pa.list_(pa.field("it\"s", pa.int8())), "List(Int8, field: 'it\"s')"),
        (pa.list_view(pa.int32()), "ListView(Int32)"), (pa.large_list_view(pa.int32()), "LargeListView(Int32)"),
        (pa.list_(pa.float32(), 3), "FixedSizeList(3 x Float32)"),
        (pa.struct([("a", pa.int32()), pa.field("b", pa.utf8(), nullable=False)]),
         'Struct("a": Int32, "b": non-null Utf8)'),
        (pa.struct([]), "Struct()"),
        (pa.struct([("qu\"o\\te", pa.int8()), ("caf\u00e9", pa.int8()), ("esc\x1b", pa.int8()), ("it's", pa.int8())]),
         'Struct("qu\\"o\\\\te": Int8, "caf\u00e9": Int8, "esc\\u{1b}": Int8, "it\'s": Int8)'),
        (pa.map_(pa.utf8(), pa.int64()),
         'Map("entries": non-null Struct("key": non-null Utf8, "value": Int64), unsorted)'),
        (pa.map_(pa.utf8(), pa.int64(), keys_sorted=True),
         'Map("entries": non-null Struct("key": non-null Utf8, "value": Int64), sorted)'),
        (pa.list_(pa.field("item", pa.int32(), metadata={"b": "2", "a": "1"})),
         'List(Int32, metadata: {"a": "1", "b": "2"})'),
        (pa.struct([pa.field("m", pa.int8(), metadata={"k\"": "v\n"})]), 'Struct("m": Int8, metadata: {"k\\"": "v\\n"})'),
        (pa.dictionary(pa.int32(), pa.utf8()), "Dictionary(Int32, Utf8)"),
        (pa.dictionary(pa.uint8(), pa.list_(pa.int64())), "Dictionary(UInt8, List(Int64))"),
        (pa.sparse_union([pa.field("a", pa.int64()), pa.field("b", pa.utf8())], [3, 7]),
         'Union(Sparse, 3: ("a": Int64), 7: ("b": Utf8))'),
        (pa.dense_union([pa.field("a", pa.int64())]), 'Union(Dense, 0: ("a": Int64))'),
        (pa.run_end_encoded(pa.int32(), pa.utf8()), 'RunEndEncoded("run_ends": non-null Int32, "values": Utf8)'),
        (pa.timestamp("s", tz="Am\u00e9rica/\"x\\"), 'Timestamp(s, "Am\u00e9rica/\\"x\\\\")'),
    ]
    schema = pa.schema([pa.field(f"c{k}", typ, nullable=k % 2 == 0, metadata={"top": "ignored"})
                        for k, (typ, _) in enumerate(cases)])
    dump = qvtest.arrow_dump(pa.RecordBatchReader.from_batches(schema, []))
    got = [f[1] for f in dump["fields"]]
    for (typ, expected), text in zip(cases, got):
        assert text == expected, str(typ)
    assert "\u00b5s".encode() == b"\xc2\xb5s"


def test_polars_streams_read_back(qvtest):
    pl = peer_module("polars")
    frame = pl.DataFrame({
        "i": [1, None, 3], "s": ["a", None, "\u00e9t\u00e9 long enough to be out of line"],
        "l": [[1, 2], None, []], "st": [{"a": 1, "b": "x"}, None, {"a": None, "b": "y"}],
        "f": [1.5, None, -0.25], "b": [True, False, None],
    })
    table = frame.to_arrow()
    dump, columns = dumped_columns(qvtest, frame)
    assert [f[0] for f in dump["fields"]] == frame.columns
    for k, name in enumerate(frame.columns):
        assert columns[k] == table.column(name).to_pylist(), name
    # A sliced frame exports offsets.
    sliced = frame.slice(1, 2)
    _, columns = dumped_columns(qvtest, sliced)
    assert columns[1] == sliced.to_arrow().column("s").to_pylist()


def test_duckdb_streams_read_back(qvtest):
    duckdb = peer_module("duckdb")
    con = duckdb.connect()
    relation = con.sql(
        "SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'row ' || i END AS s, "
        "CAST(i AS DECIMAL(10, 2)) / 4 AS d, [i, NULL] AS l, {'a': i, 'b': i * 2} AS st "
        "FROM range(2500) t(i)")
    expected = relation.arrow()
    if hasattr(expected, "read_all"):
        expected = expected.read_all()
    reader = relation.to_arrow_reader(1000) if hasattr(relation, "to_arrow_reader") \
        else relation.fetch_arrow_reader(batch_size=1000)
    dump, columns = dumped_columns(qvtest, reader)
    for k, name in enumerate(expected.column_names):
        want = []
        for chunk in expected.column(name).chunks:
            want.extend(expected_cells(chunk))
        assert columns[k] == want, name
    if hasattr(relation, "__arrow_c_stream__"):
        _, again = dumped_columns(qvtest, relation)
        assert again[0] == columns[0]
