"""Stream and list arguments: which objects are streams, the refusals and notes, and who releases what."""
import ctypes
import sys

import pyarrow as pa
import pytest

TABLE = pa.table({"x": [1, 2, 3]})


class Producer:
    """An `__arrow_c_stream__` producer whose stream counts its releases in the test module."""

    def __init__(self, qvtest, fail_at=0, error="", first_name=None):
        self.qvtest, self.fail_at, self.error, self.first_name = qvtest, fail_at, error, first_name

    def __arrow_c_stream__(self, requested_schema=None):
        return self.qvtest.wrap_stream(TABLE, self.fail_at, self.error, self.first_name)


class Returns:
    def __init__(self, value):
        self.value = value

    def __arrow_c_stream__(self, requested_schema=None):
        return self.value() if callable(self.value) else self.value


def check_note(error, parameter):
    if sys.version_info >= (3, 11):
        assert error.__notes__ == [f"while processing '{parameter}'"]
    else:
        assert not hasattr(error, "__notes__")


def gen():
    yield TABLE


LIST_REFUSALS = [
    ("a str", "abc", TypeError, "Can't extract `str` to `Vec`"),
    ("None", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("a generator", gen(), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("one stream", pa.RecordBatchReader.from_batches(TABLE.schema, []), TypeError,
     "'RecordBatchReader' object is not an instance of 'Sequence'"),
    ("an item of no stream kind", [TABLE, 5], TypeError, "Expected instance of pyarrow.lib.RecordBatchReader, got int"),
    ("a plain object", [object()], TypeError,
     "Expected instance of pyarrow.lib.RecordBatchReader, got object"),
    ("no capsule", [Returns(5)], TypeError, "Expected __arrow_c_stream__ to return a capsule."),
    ("another capsule", [Returns(lambda: TABLE.schema.__arrow_c_schema__())], TypeError,
     "Expected __arrow_c_stream__ to return a arrow_array_stream capsule."),
]


@pytest.mark.parametrize("value,exc,message", [c[1:] for c in LIST_REFUSALS], ids=[c[0] for c in LIST_REFUSALS])
def test_sources_refusals(qvtest, value, exc, message):
    with pytest.raises(exc) as info:
        qvtest.extract_sources(value)
    assert str(info.value) == message
    check_note(info.value, "sources")


def test_capsule_refusals_carry_their_cause(qvtest):
    with pytest.raises(TypeError) as info:
        qvtest.extract_sources([Returns(5)])
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == "'int' object is not an instance of 'PyCapsule'"
    with pytest.raises(TypeError) as info:
        qvtest.extract_sources([Returns(lambda: TABLE.schema.__arrow_c_schema__())])
    assert isinstance(info.value.__cause__, ValueError)


def test_sources_accepts_lists_and_tuples_of_streams(qvtest):
    reader = pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches())
    assert qvtest.extract_sources([]) == 0
    assert qvtest.extract_sources([TABLE, reader]) == 2
    assert qvtest.extract_sources((TABLE, TABLE, TABLE)) == 3


class OddSequence:
    """A sequence whose length lies or fails: it only ever serves to reserve room."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("length", [2**62, 0, RuntimeError("no length")])
def test_sequence_length_only_reserves_room(qvtest, length):
    assert qvtest.extract_sources(OddSequence([TABLE, TABLE], length)) == 2


def test_an_error_raised_by_arrow_c_stream_is_passed_on(qvtest):
    def boom():
        raise KeyError("producer broke")
    with pytest.raises(KeyError) as info:
        qvtest.extract_sources([Returns(boom)])
    check_note(info.value, "sources")


def test_streams_already_imported_are_released_when_a_later_item_fails(qvtest):
    before = qvtest.release_count()
    with pytest.raises(TypeError):
        qvtest.extract_sources([Producer(qvtest), Producer(qvtest), 7])
    assert qvtest.release_count() - before == 2
    # And on success, the readers release their streams when the call drops them.
    before = qvtest.release_count()
    assert qvtest.extract_sources([Producer(qvtest)] * 3) == 3
    assert qvtest.release_count() - before == 3


def test_stream_that_cannot_give_its_schema(qvtest):
    before = qvtest.release_count()
    with pytest.raises(ValueError) as info:
        qvtest.arrow_dump(Producer(qvtest, fail_at=1, error="no schema here"))
    assert str(info.value) == "no schema here"
    check_note(info.value, "source")
    assert qvtest.release_count() - before == 1


def test_failing_get_next_is_one_arrow_error_with_the_streams_text(qvtest):
    with pytest.raises(qvtest.QuorValentArrowError) as info:
        qvtest.arrow_dump(Producer(qvtest, fail_at=2, error="batch 0 is gone"))
    assert str(info.value) == "batch 0 is gone"


def test_released_stream_is_refused_before_any_callback(qvtest):
    with pytest.raises(ValueError) as info:
        qvtest.arrow_dump(Returns(qvtest.released_stream_capsule))
    assert str(info.value) == "the Arrow stream given for 'source' was already released (its release callback is NULL)"
    check_note(info.value, "source")


def test_a_capsule_is_consumed_by_its_import(qvtest):
    capsule = TABLE.__arrow_c_stream__()
    once = Returns(capsule)
    assert qvtest.arrow_dump(once)["batches"] == [[[1, 2, 3]]]
    with pytest.raises(ValueError, match="already released"):
        qvtest.arrow_dump(once)


def test_pyarrow_reader_and_arrow_c_stream_objects(qvtest):
    reader = pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches())
    assert qvtest.arrow_dump(reader)["batches"] == [[[1, 2, 3]]]
    assert qvtest.arrow_dump(Producer(qvtest))["batches"] == [[[1, 2, 3]]]


def test_pyarrow_reader_without_the_protocol_goes_through_export_to_c(qvtest, monkeypatch):
    # Older pyarrow readers have no __arrow_c_stream__; hide it to take the _export_to_c path.
    class OldReader(pa.RecordBatchReader):
        def __getattribute__(self, name):
            if name == "__arrow_c_stream__":
                raise AttributeError(name)
            return super().__getattribute__(name)

    reader = pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches())
    try:
        old = OldReader.__new__(OldReader)
    except TypeError:
        pytest.skip("pyarrow readers cannot be subclassed here")
    old_export = pa.RecordBatchReader._export_to_c
    monkeypatch.setattr(OldReader, "_export_to_c", lambda self, address: old_export(reader, address), raising=False)
    assert qvtest.arrow_dump(old)["batches"] == [[[1, 2, 3]]]


def test_references(qvtest):
    assert qvtest.extract_references() == []
    assert qvtest.extract_references([("a", TABLE), ("b", Producer(qvtest))]) == ["a", "b"]
    assert qvtest.extract_references((("only", TABLE),)) == ["only"]


REFERENCE_REFUSALS = [
    ("None", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("a str", "ab", TypeError, "Can't extract `str` to `Vec`"),
    ("a list item", [["a", TABLE]], TypeError, "'list' object is not an instance of 'tuple'"),
    ("three items", [("a", TABLE, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("a name that is no str", [(1, TABLE)], TypeError, "'int' object is not an instance of 'str'"),
    ("a stream that is none", [("a", 1.5)], TypeError, "Expected instance of pyarrow.lib.RecordBatchReader, got float"),
]


@pytest.mark.parametrize("value,exc,message", [c[1:] for c in REFERENCE_REFUSALS],
                         ids=[c[0] for c in REFERENCE_REFUSALS])
def test_references_refusals(qvtest, value, exc, message):
    with pytest.raises(exc) as info:
        qvtest.extract_references(value)
    assert str(info.value) == message
    check_note(info.value, "references")


def test_reference_name_that_is_not_utf8(qvtest):
    with pytest.raises(UnicodeEncodeError) as info:
        qvtest.extract_references([("\udc80", TABLE)])
    check_note(info.value, "references")


def test_text_lists(qvtest):
    assert qvtest.extract_text_list(["a", "b\u00e9"], "keys") == ["a", "b\u00e9"]
    assert qvtest.extract_text_list(("x",), "column_names") == ["x"]
    for value, message in [("ab", "Can't extract `str` to `Vec`"), ([1], "'int' object is not an instance of 'str'"),
                           (None, "'None' is not an instance of 'Sequence'")]:
        with pytest.raises(TypeError) as info:
            qvtest.extract_text_list(value, "keys")
        assert str(info.value) == message
        check_note(info.value, "keys")


# Every kind of function that reads a stream and turns its texts into Python objects.
READERS = {
    "check_arrow": lambda qv, source: qv.check_arrow(source, '{"version": "quorvalent.contract.v2"}'),
    "profile_arrow": lambda qv, source: qv.profile_arrow(source),
    "scan_pii_arrow": lambda qv, source: qv.scan_pii_arrow(source),
    "fingerprint_arrow": lambda qv, source: qv.fingerprint_arrow(source),
}


# A stream that cannot give its schema is refused at import with a ValueError; a batch it cannot give is the
# module's Arrow error. Either way its bytes that are not UTF-8 come out escaped.
@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("fail_at, error, shown", [
    (1, b"no schema: \xff\xfe", "no schema: \\xff\\xfe"),
    (2, b"no batch: \xff\xfe", "no batch: \\xff\\xfe"),
    (2, b"batch \xe2\x28 at \xc3", "batch \\xe2( at \\xc3"),
    (2, "caf\u00e9 is fine".encode(), "caf\u00e9 is fine"),
])
def test_producer_error_texts_that_are_not_utf8_come_out_escaped(qv, qvtest, reader, fail_at, error, shown):
    with pytest.raises(ValueError) as info:
        READERS[reader](qv, Producer(qvtest, fail_at=fail_at, error=error))
    assert str(info.value) == shown
    if fail_at == 1:
        assert type(info.value) is ValueError
        check_note(info.value, "source")
    else:
        assert type(info.value) is qv.QuorValentArrowError and info.value.code == "QV_ARROW"


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("name, shown", [
    (b"\xff\xfe", 'found "\\xff\\xfe" at "\\u{fffd}\\u{fffd}"'),
    (b"id\xc3", 'found "id\\xc3" at "id\\u{fffd}"'),
])
def test_field_names_that_are_not_utf8_are_refused_on_import(qv, qvtest, reader, name, shown):
    with pytest.raises(ValueError) as info:
        READERS[reader](qv, Producer(qvtest, first_name=name))
    assert type(info.value) is ValueError
    assert str(info.value) == "import schema: expected a field name in UTF-8, " + shown
    check_note(info.value, "source")
    # A name in UTF-8 of any script is a name like any other.
    result = READERS[reader](qv, Producer(qvtest, first_name="caf\u00e9".encode()))
    assert reader != "profile_arrow" or [c["name"] for c in result["columns"]] == ["caf\u00e9"]


class CtypesStream:
    """An `__arrow_c_stream__` producer written with ctypes over `table`, as a foreign library would hand one over:
    the callbacks named in `null` are NULL, every call is logged in `calls`, and get_schema or get_next can hand
    back a structure whose release is NULL."""

    _SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    _NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    _ERROR = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_void_p)
    _RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

    class Struct(ctypes.Structure):
        _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p), ("get_last_error", ctypes.c_void_p),
                    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]

    def __init__(self, table, null=(), released_schema=False, released_batch=False):
        self.calls = []
        batches = iter(table.to_batches())

        def get_schema(stream, out):
            self.calls.append("get_schema")
            if not released_schema:
                table.schema._export_to_c(out)
            return 0

        def get_next(stream, out):
            self.calls.append("get_next")
            batch = None if released_batch else next(batches, None)
            if batch is not None:
                batch._export_to_c(out)
            return 0

        def get_last_error(stream):
            self.calls.append("get_last_error")
            return None

        def release(stream):
            self.calls.append("release")
            # The consumer moved the structure into memory of its own; this one is what it hands back.
            self.Struct.from_address(stream).release = None

        # The function objects live as long as the producer, which outlives the call that uses them.
        self.functions = {"get_schema": self._SCHEMA(get_schema), "get_next": self._NEXT(get_next),
                          "get_last_error": self._ERROR(get_last_error), "release": self._RELEASE(release)}
        self.struct = self.Struct(**{name: None if name in null else ctypes.cast(function, ctypes.c_void_p)
                                     for name, function in self.functions.items()})

    def __arrow_c_stream__(self, requested_schema=None):
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        return new_capsule(ctypes.addressof(self.struct), b"arrow_array_stream", None)


@pytest.mark.parametrize("callback", ["get_schema", "get_next", "get_last_error"])
def test_a_stream_with_a_null_callback_is_refused_before_any_call(qv, callback):
    stream = CtypesStream(TABLE, null=[callback])
    with pytest.raises(ValueError) as info:
        qv.fingerprint_arrow(stream)
    assert type(info.value) is ValueError
    assert str(info.value) == f"read stream: expected a {callback} callback, found NULL"
    check_note(info.value, "source")
    assert stream.calls == ["release"]


def test_released_structures_from_a_foreign_stream(qv):
    stream = CtypesStream(TABLE, null=["release"])
    with pytest.raises(ValueError) as info:
        qv.fingerprint_arrow(stream)
    assert str(info.value) == "the Arrow stream given for 'source' was already released (its release callback is NULL)"
    assert stream.calls == []
    # A schema handed back released is no schema.
    stream = CtypesStream(TABLE, released_schema=True)
    with pytest.raises(ValueError) as info:
        qv.fingerprint_arrow(stream)
    assert str(info.value) == "read stream: expected a schema from get_schema, found a released one"
    check_note(info.value, "source")
    assert stream.calls == ["get_schema", "release"]
    # A batch handed back released is the end of the stream.
    stream = CtypesStream(TABLE, released_batch=True)
    assert qv.fingerprint_arrow(stream) == qv.fingerprint_arrow(TABLE.schema.empty_table())
    assert stream.calls == ["get_schema", "get_next", "release"]
    stream = CtypesStream(TABLE)
    assert qv.fingerprint_arrow(stream) == qv.fingerprint_arrow(TABLE)
    assert stream.calls == ["get_schema", "get_next", "get_next", "release"]
