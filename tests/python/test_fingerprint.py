"""fingerprint_arrow and benchmark_fingerprint_arrow with V1, against the Python model of the byte stream in
encoding_oracle (pyarrow for the data, the blake3 package for the hash)."""

import re
import threading
import time

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import encoding_oracle as oracle
from encoding_tables import mixed_table, reader, rebatched


def watched_reader(schema, batches, fail=None):
    """A reader whose batches come from a Python generator; `read` records whether any batch was asked for."""
    read = []

    def produce():
        read.append(True)
        if fail:
            raise fail
        yield from batches

    return pa.RecordBatchReader.from_batches(schema, produce()), read


HEX64 = re.compile(r"^qv-fp-v1:[0-9a-f]{64}$")


def test_v1_matches_the_model(qv):
    table = mixed_table()
    text = qv.fingerprint_arrow(table)
    assert HEX64.match(text) and len(text) == 73
    assert text == oracle.fingerprint_v1(table.schema, table.to_batches())
    sliced = table.slice(1, 5)
    assert qv.fingerprint_arrow(sliced) == oracle.fingerprint_v1(sliced.schema, sliced.to_batches())


def test_v1_ignores_batch_boundaries(qv):
    table = mixed_table()
    whole = qv.fingerprint_arrow(table)
    for sizes in ([1] * 7, [0, 3, 0, 0, 4, 0], [2, 5], [7, 0]):
        assert qv.fingerprint_arrow(rebatched(table, sizes)) == whole, sizes


def test_streams_without_rows(qv):
    schema = mixed_table().schema
    expected = oracle.fingerprint_v1(schema, [])
    assert qv.fingerprint_arrow(reader([], schema)) == expected
    empty = pa.RecordBatch.from_pylist([], schema=schema)
    assert qv.fingerprint_arrow(reader([empty, empty], schema)) == expected
    assert qv.fingerprint_arrow(pa.table({})) == oracle.fingerprint_v1(pa.schema([]), [])


def test_v1_schema_sensitivity(qv):
    base = pa.table({"a": pa.array([1, 2]), "b": pa.array(["x", None])})
    fp = qv.fingerprint_arrow
    assert fp(base.rename_columns(["a", "c"])) != fp(base)
    assert fp(base.select(["b", "a"])) != fp(base)
    assert fp(base.cast(pa.schema([pa.field("a", pa.int64(), nullable=False), ("b", pa.string())]))) != fp(base)
    # Top-level metadata is not hashed ...
    assert fp(base.replace_schema_metadata({"k": "v"})) == fp(base)
    with_field_meta = base.cast(pa.schema([pa.field("a", pa.int64(), metadata={"k": "v"}), ("b", pa.string())]))
    assert fp(with_field_meta) == fp(base)
    # ... but a nested field's metadata is part of the type's text.
    lists = pa.table({"l": pa.array([[1]], pa.list_(pa.int64()))})
    tagged = lists.cast(pa.schema([("l", pa.list_(pa.field("item", pa.int64(), metadata={"k": "v"})))]))
    assert fp(tagged) != fp(lists)
    assert fp(tagged) == oracle.fingerprint_v1(tagged.schema, tagged.to_batches())


def test_cell_by_cell_path_gives_the_stream_digest(qv, qvtest):
    table = mixed_table()
    assert qvtest.fingerprint_v1_by_cell(rebatched(table, [3, 0, 2])) == qv.fingerprint_arrow(table)


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_schema_change_between_batches(qvtest, version):
    table = pa.table({"a": pa.array([1, 2])})
    other = table.replace_schema_metadata({"k": "v"})
    assert qvtest.fingerprint_fed(version, table, table)[1] == 4
    message = f"Schemas differ; record batch schema changed during {version.upper()} fingerprinting"
    with pytest.raises(qvtest.SchemaError, match=f"^{message}$"):
        qvtest.fingerprint_fed(version, table, other)


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("type_, text", [(pa.float16(), "Float16"), (pa.list_(pa.float16()), "Float16"),
                                         (pa.struct([("d", pa.duration("ms"))]), "Duration(ms)"),
                                         (pa.null(), "Null")])
def test_unsupported_types_are_refused_before_reading(qv, version, type_, text):
    schema = pa.schema([("ok", pa.int32()), ("bad", type_)])
    stream, read = watched_reader(schema, [])
    with pytest.raises(qv.SchemaError, match=f"^Unsupported Arrow type `{re.escape(text)}` for canonical") as info:
        qv.fingerprint_arrow(stream, version)
    assert not read
    assert info.value.__notes__ == ['in column "bad"']  # the message names the (innermost) type alone


def test_read_errors(qv):
    schema = pa.schema([("a", pa.int64())])
    stream, _ = watched_reader(schema, [], fail=ValueError("producer broke"))
    with pytest.raises(qv.QuorValentArrowError, match="producer broke"):
        qv.fingerprint_arrow(stream)


def test_version_texts(qv):
    table = pa.table({"a": [1]})
    v1 = qv.fingerprint_arrow(table)
    assert qv.fingerprint_arrow(table, "v1") == qv.fingerprint_arrow(table, version="qv-fp-v1") == v1
    for bad in ["V1", " v1", "v3", "", "qv-fp-v1:"]:
        with pytest.raises(qv.ContractError) as caught:
            qv.fingerprint_arrow(table, bad)
        assert str(caught.value) == f"Unsupported fingerprint version `{bad}`; expected v1 or v2"
        assert caught.value.code == "QV_CONTRACT_INVALID_JSON"


def notes(error):
    return getattr(error, "__notes__", [])


def test_error_order(qv):
    # A bad source is reported before a bad version.
    with pytest.raises(TypeError) as caught:
        qv.fingerprint_arrow(42, "v9")
    assert "while processing 'source'" in notes(caught.value) or not hasattr(caught.value, "add_note")
    # A bad version is reported before the stream is read.
    stream, read = watched_reader(pa.schema([("a", pa.int64())]), [], fail=ValueError("must not be read"))
    with pytest.raises(qv.ContractError):
        qv.fingerprint_arrow(stream, "v9")
    assert not read
    # Only an omitted version means v1.
    with pytest.raises(TypeError, match="^'NoneType' object is not an instance of 'str'") as caught:
        qv.fingerprint_arrow(pa.table({"a": [1]}), None)
    assert "while processing 'version'" in notes(caught.value) or not hasattr(caught.value, "add_note")
    with pytest.raises(TypeError, match=r"^fingerprint_arrow\(\) takes from 1 to 2 positional arguments but 3"):
        qv.fingerprint_arrow(1, 2, 3)


def test_benchmark_function(qv):
    table = mixed_table()
    result = qv.benchmark_fingerprint_arrow(source=table)
    assert list(result) == ["fingerprint", "native_elapsed_ns"]
    assert result["fingerprint"] == qv.fingerprint_arrow(table)
    assert type(result["native_elapsed_ns"]) is int and result["native_elapsed_ns"] >= 0


def test_signatures(qv):
    import inspect

    for function in (qv.fingerprint_arrow, qv.benchmark_fingerprint_arrow):
        parameters = inspect.signature(function).parameters
        assert list(parameters) == ["source", "version"] and parameters["version"].default == "v1"
        assert function.__doc__ is None and function.__module__ == "_quorvalent"


def test_other_threads_run_during_a_long_fingerprint(qv):
    n = 1_500_000
    numbers = pa.array(range(n), pa.int64())
    table = pa.table({"n": numbers, "s": pc.cast(numbers, pa.string())})
    stamps, done = [], threading.Event()

    def tick():
        while not done.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        qv.fingerprint_arrow(table)
        end = time.monotonic()
    finally:
        done.set()
        ticker.join()
    # With the lock held for the whole call, the ticker could run only at its edges, never in its middle half.
    quarter = (end - start) / 4
    assert any(start + quarter < s < end - quarter for s in stamps), (end - start)
