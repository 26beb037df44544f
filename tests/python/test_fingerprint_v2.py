"""The V2 fingerprint and the V2 schema digest, against the Python model of their byte layouts in
encoding_oracle, with the incremental state fed batch by batch."""

import pyarrow as pa
import pytest

import encoding_oracle as oracle
from encoding_tables import mixed_table, reader, rebatched


def v2(qv, data):
    return qv.fingerprint_arrow(data, "v2")


def test_v2_and_schema_digest_match_the_model(qv, qvtest):
    table = mixed_table()
    assert qvtest.schema_digest_v2(table) == oracle.schema_digest_v2(table.schema)
    text = v2(qv, table)
    assert text.startswith("qv-fp-v2:") and len(text) == 73
    assert text == oracle.fingerprint_v2(table.schema, table.to_batches())
    assert text != qv.fingerprint_arrow(table)
    sliced = table.slice(3)
    assert v2(qv, sliced) == oracle.fingerprint_v2(sliced.schema, sliced.to_batches())


def test_version_texts(qv):
    table = pa.table({"a": [1]})
    assert v2(qv, table) == qv.fingerprint_arrow(table, "qv-fp-v2") == qv.benchmark_fingerprint_arrow(
        table, "v2")["fingerprint"]


def test_incremental_state_ignores_batch_boundaries(qv, qvtest):
    table = mixed_table()
    whole = v2(qv, table)
    for sizes in ([1] * 7, [0, 3, 0, 0, 4, 0], [6]):
        assert v2(qv, rebatched(table, sizes)) == whole, sizes
    # One state fed from several streams in turn, as a check feeds it batch by batch.
    parts = [table.slice(0, 2), table.slice(2, 0), table.slice(2, 4), table.slice(6)]
    assert qvtest.fingerprint_fed("v2", *parts) == (whole, 7)


def test_streams_without_rows_or_fields(qv, qvtest):
    schema = mixed_table().schema
    empty = pa.RecordBatch.from_pylist([], schema=schema)
    expected = oracle.fingerprint_v2(schema, [])
    assert v2(qv, reader([], schema)) == v2(qv, reader([empty, empty], schema)) == expected
    assert qvtest.schema_digest_v2(pa.table({})) == oracle.schema_digest_v2(pa.schema([]))
    no_fields = pa.RecordBatch.from_struct_array(pa.array([{}] * 3, pa.struct([])))
    assert qvtest.fingerprint_fed("v2", reader([no_fields])) == (oracle.fingerprint_v2(pa.schema([]),
                                                                                       [no_fields]), 3)


def with_schema(table, schema):
    return pa.Table.from_arrays(table.columns, schema=schema)


def test_metadata_never_matters(qv, qvtest):
    lists = pa.table({"l": pa.array([[1], None], pa.list_(pa.int64())), "s": pa.array(["a", None])})
    tagged = with_schema(lists, pa.schema(
        [pa.field("l", pa.list_(pa.field("item", pa.int64(), metadata={"deep": "1"})), metadata={"f": "2"}),
         pa.field("s", pa.string(), metadata={"g": "3"})], metadata={"schema": "4"}))
    assert qvtest.schema_digest_v2(tagged) == qvtest.schema_digest_v2(lists)
    assert v2(qv, tagged) == v2(qv, lists)


@pytest.mark.parametrize(
    "before, after",
    [
        (pa.list_(pa.field("item", pa.int32())), pa.list_(pa.field("element", pa.int32()))),
        (pa.list_(pa.field("item", pa.int32())), pa.list_(pa.field("item", pa.int32(), nullable=False))),
        (pa.map_(pa.string(), pa.int32()), pa.map_(pa.string(), pa.int32(), keys_sorted=True)),
        (pa.timestamp("ms", tz="UTC"), pa.timestamp("ms")),
        (pa.timestamp("ms", tz="UTC"), pa.timestamp("ms", tz="+00:00")),
        (pa.timestamp("ms"), pa.timestamp("us")),
        (pa.decimal128(10, 2), pa.decimal128(10, 3)),
        (pa.string(), pa.large_string()),
    ],
)
def test_schema_digest_sensitivity(qvtest, before, after):
    a, b = pa.schema([("c", before)]), pa.schema([("c", after)])
    assert qvtest.schema_digest_v2(reader([], a)) != qvtest.schema_digest_v2(reader([], b))
    for schema in (a, b):
        assert qvtest.schema_digest_v2(reader([], schema)) == oracle.schema_digest_v2(schema)


def test_value_sensitivity(qv):
    strings = pa.table({"s": pa.array([None], pa.string())})
    assert v2(qv, strings) != v2(qv, pa.table({"s": pa.array([""])}))
    pair = pa.table({"a": pa.array([1, 2]), "b": pa.array([3, 4])})
    assert v2(qv, pair) != v2(qv, pa.table({"a": pa.array([3, 4]), "b": pa.array([1, 2])}))
    assert v2(qv, pair) != v2(qv, pair.rename_columns(["a", "c"]))


def test_decimal_scales_beyond_one_signed_byte_have_no_encoding(qv, qvtest):
    # The digest holds the scale in one signed byte; a wider scale would digest like the scale 256 apart.
    for scale in (127, -128):
        schema = pa.schema([("d", pa.decimal128(5, scale))])
        assert qvtest.schema_digest_v2(reader([], schema)) == oracle.schema_digest_v2(schema)
    for scale in (128, -129, 300, 2**31 - 1):
        schema = pa.schema([("d", pa.decimal128(5, scale))])
        message = f"^Unsupported Arrow type `Decimal128\\(5, {scale}\\)` for canonical fingerprinting\nin column \"d\"$"
        with pytest.raises(qvtest.SchemaError, match=message):
            qvtest.schema_digest_v2(reader([], schema))
        with pytest.raises(qv.SchemaError, match=message):
            v2(qv, pa.table({"d": pa.array([], pa.decimal128(5, scale))}))


def test_unsupported_nested_type_names_the_innermost_type(qvtest):
    schema = pa.schema([("l", pa.list_(pa.float16()))])
    with pytest.raises(qvtest.SchemaError, match="^Unsupported Arrow type `Float16` for canonical"):
        qvtest.schema_digest_v2(reader([], schema))
