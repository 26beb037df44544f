"""Canonical cell encoding and row keys, against the byte layouts (hex vectors) and the Python model in
encoding_oracle."""

import re

import pyarrow as pa
import pytest

import encoding_oracle as oracle
from encoding_tables import mixed_table

U64_0, U64_1, U64_2 = (n.to_bytes(8, "little") for n in (0, 1, 2))


def one_column(array):
    return pa.table({"c": array})


def unsliced_copy(table):
    """The same rows in fresh buffers: the IPC writer rebases every buffer of a slice at offset 0."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return pa.ipc.open_stream(sink.getvalue()).read_all()


def refused(qvtest, text):
    """The refusal of an unsupported type (the test-only module raises its own copies of the classes)."""
    return pytest.raises(qvtest.SchemaError, match="^" + re.escape(f"Unsupported Arrow type `{text}` for "
                                                                     "canonical fingerprinting") + "$")


def cells(qvtest, data):
    return qvtest.encode_cells(data)


@pytest.mark.parametrize(
    "array, row, expected",
    [
        (pa.array([-1], pa.int32()), 0, "03ffffffff"),
        (pa.array([None], pa.int64()), 0, "00"),
        (pa.array(["ab"]), 0, "13" + "0200000000000000" + "6162"),
        (pa.array([""]), 0, "13" + "00" * 8),
        (pa.array([-0.0]), 0, "0a" + "0000000000000080"),
        (pa.array([0.0]), 0, "0a" + "00" * 8),
        (pa.array([[1, None]], pa.list_(pa.int32())), 0,
         "17" + "0200000000000000" + "0500000000000000" + "0301000000" + "0100000000000000" + "00"),
        (pa.array([{"a": 5, "b": None}], pa.struct([("a", pa.int8()), ("b", pa.string())])), 0,
         "1a" + "0200000000000000" + "0200000000000000" + "0105" + "0100000000000000" + "00"),
        (pa.array([[]], pa.list_(pa.int32())), 0, "17" + "00" * 8),
        (pa.array([[]], pa.large_list(pa.int32())), 0, "18" + "00" * 8),
        (pa.array([None], pa.list_(pa.int32())), 0, "00"),
        # Time zone, precision and scale are not encoded; the unit is.
        (pa.array([7], pa.timestamp("ms", tz="Asia/Tokyo")), 0, "0e" + "0700000000000000"),
        (pa.array([7], pa.timestamp("s")), 0, "0d" + "0700000000000000"),
        (pa.array([pa.scalar(1, pa.decimal128(10, 2)).as_py()], pa.decimal128(10, 2)), 0,
         "11" + (100).to_bytes(16, "little").hex()),
        (pa.array([100], pa.decimal128(5, 0)), 0, "11" + (100).to_bytes(16, "little").hex()),
        (pa.array([True, False]), 1, "1200"),
        (pa.array(["ab"], pa.large_string()), 0, "14" + "0200000000000000" + "6162"),
        (pa.array(["ab"], pa.string_view()), 0, "1c" + "0200000000000000" + "6162"),
        (pa.array([b"ab"], pa.binary_view()), 0, "1d" + "0200000000000000" + "6162"),
        (pa.array([None], pa.float16()), 0, "00"),
        (pa.array([None], pa.dictionary(pa.int32(), pa.string())), 0, "00"),
        (pa.array([[None]], pa.list_(pa.float16())), 0, "17" + "0100000000000000" + "0100000000000000" + "00"),
    ],
)
def test_cell_vectors(qvtest, array, row, expected):
    assert cells(qvtest, one_column(array))[0][row].hex() == expected


def test_every_supported_type_matches_the_model(qvtest):
    table = mixed_table()
    got = cells(qvtest, table)
    for c, name in enumerate(table.column_names):
        column = table.column(c).combine_chunks()
        assert got[c] == [oracle.encode_cell(column, i) for i in range(len(column))], name


def test_sliced_arrays_encode_like_unsliced_copies(qvtest):
    table = mixed_table()
    sliced = table.slice(2, 4)
    copy = unsliced_copy(sliced)
    assert sliced.column(0).chunks[0].offset == 2 and copy.column(0).chunks[0].offset == 0
    assert cells(qvtest, sliced) == cells(qvtest, copy)
    # A slice of a nested child: the list's values start inside the child array.
    nested = pa.array([[1, 2], [3], [None, 4]], pa.list_(pa.int32())).slice(1)
    assert cells(qvtest, one_column(nested)) == cells(qvtest, one_column(pa.array([[3], [None, 4]],
                                                                                   pa.list_(pa.int32()))))


def test_equal_values_of_different_types_differ(qvtest):
    texts = [cells(qvtest, one_column(pa.array(["x"], t)))[0][0] for t in (pa.string(), pa.large_string(),
                                                                             pa.string_view())]
    assert [t[0] for t in texts] == [19, 20, 28] and texts[0][1:] == texts[1][1:] == texts[2][1:]
    widths = [cells(qvtest, one_column(pa.array([1], t)))[0][0] for t in (pa.int8(), pa.int16(), pa.uint8())]
    assert len(set(widths)) == 3


@pytest.mark.parametrize(
    "array, type_text",
    [
        (pa.array([1.5], pa.float16()), "Float16"),
        (pa.array([None, None], pa.null()), "Null"),
        (pa.array([[None, 1.5]], pa.list_(pa.float16())), "Float16"),
        (pa.array([{"t": 1}], pa.struct([("t", pa.time32("s"))])), "Time32(s)"),
        (pa.array(["a"], pa.dictionary(pa.int32(), pa.string())), "Dictionary(Int32, Utf8)"),
        (pa.array([b"ab"], pa.binary(2)), "FixedSizeBinary(2)"),
        (pa.array([1], pa.decimal256(40, 0)), "Decimal256(40, 0)"),
    ],
)
def test_unsupported_non_null_cells_are_refused(qvtest, array, type_text):
    with refused(qvtest, type_text):
        cells(qvtest, one_column(array))


def test_nested_values_that_never_reach_a_refused_type_encode(qvtest):
    # Empty lists and all-null elements never look at the Float16 child.
    array = pa.array([[], [None, None], None], pa.list_(pa.float16()))
    assert [c.hex() for c in cells(qvtest, one_column(array))[0]] == [
        "17" + "00" * 8, "17" + "0200000000000000" + ("0100000000000000" + "00") * 2, "00"]


# ---- row keys

def keys(qvtest, table, key_columns):
    return qvtest.encode_row_keys(table, key_columns)


def test_row_key_vector_and_order(qvtest):
    table = pa.table({"n": pa.array([7], pa.int32()), "s": pa.array(["x"])})
    expected = "0000000000000000" + "0307000000" + "0100000000000000" + "13" + "0100000000000000" + "78"
    assert keys(qvtest, table, [0, 1])[0].hex() == expected
    assert keys(qvtest, table, [1, 0])[0] != keys(qvtest, table, [0, 1])[0]
    assert keys(qvtest, table, []) == [b""]


def test_row_keys_match_the_model_and_stop_at_nulls(qvtest):
    table = mixed_table()
    scalar = [c for c, t in enumerate(table.schema.types)
              if not (pa.types.is_nested(t) or pa.types.is_map(t))]
    batch = table.combine_chunks().to_batches()[0]
    got = keys(qvtest, table, scalar)
    for row in range(table.num_rows):
        if any(not batch.column(c)[row].is_valid for c in scalar):
            assert got[row] is None
        else:
            assert got[row] == b"".join(k.to_bytes(8, "little") + oracle.encode_key_value(batch.column(c), row)
                                        for k, c in enumerate(scalar))


def test_row_keys_null_and_refusal(qvtest):
    table = pa.table({"n": pa.array([1, 2], pa.int32()), "s": pa.array(["a", None]),
                      "l": pa.array([[1], None], pa.list_(pa.int32())),
                      "ls": pa.array(["a", None], pa.large_string())})
    assert keys(qvtest, table, [0, 1]) [1] is None  # the first column was already encoded
    assert keys(qvtest, table, [1])[0] != keys(qvtest, table, [3])[0]  # Utf8 against LargeUtf8
    # The null list cell gives no key; the non-null one is refused with the key phrase.
    with refused(qvtest, "composite uniqueness for List(Int32)"):
        keys(qvtest, table.slice(0, 1), [2])
    assert keys(qvtest, table.slice(1), [2]) == [None]
    # A null key column stops before an unsupported column after it.
    assert keys(qvtest, table.slice(1), [1, 2]) == [None]
