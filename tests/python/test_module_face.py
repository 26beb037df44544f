import json
import threading
import time

import pyarrow as pa
import pytest

EXCEPTION_ATTRIBUTES = [
    "QuorValentError", "ContractError", "SchemaError", "ResourceLimitError", "QuorValentCorruptDataError",
    "CorruptDataError", "QuorValentIoError", "QuorValentArrowError", "ReceiptError",
]


def test_all_and_version(qv):
    assert qv.__version__ == "0.7.2"
    assert qv.__all__[-10:] == EXCEPTION_ATTRIBUTES + ["__version__"]
    assert all(hasattr(qv, name) for name in qv.__all__)
    functions = [name for name in qv.__all__ if callable(getattr(qv, name)) and not isinstance(getattr(qv, name), type)]
    for name in functions:
        assert getattr(qv, name).__module__ == "_quorvalent"


# The module's functions in the order initialisation adds them; functions still to come are simply absent.
FUNCTION_ORDER = [
    "profile_arrow", "suggest_arrow", "fingerprint_arrow", "benchmark_fingerprint_arrow", "check_arrow",
    "benchmark_check_arrow", "check_partitions_arrow", "check_partitions_with_evidence_arrow",
    "check_with_evidence_arrow", "assemble_evidence_unchecked_arrow", "validate_arrow", "validate_fast_arrow",
    "diff_arrow", "scan_pii_arrow", "detect_leakage_arrow", "review_html_json", "review_markdown_json",
    "generate_signing_keypair", "sign_quorv_receipt", "sign_evidence_receipt", "verify_quorv_receipt",
    "verify_quorv_receipt_any",
]


def test_functions_come_in_table_order(qv):
    functions = qv.__all__[:-10]
    assert functions == [name for name in FUNCTION_ORDER if name in functions]
    assert functions[0] == "profile_arrow"


def test_exception_classes(qv):
    base = qv.QuorValentError
    assert base.__name__ == "QuorValentException"
    assert base.__qualname__ == "QuorValentException"
    assert base.__module__ == "quorvalent"
    assert base.__bases__ == (ValueError,)
    names = {
        "ContractError": "ContractError", "SchemaError": "SchemaError", "ResourceLimitError": "ResourceLimitError",
        "QuorValentCorruptDataError": "QuorValentCorruptDataError", "CorruptDataError": "QuorValentCorruptDataError",
        "QuorValentIoError": "QuorValentIoError", "QuorValentArrowError": "QuorValentArrowError",
        "ReceiptError": "ReceiptError",
    }
    for attribute, class_name in names.items():
        cls = getattr(qv, attribute)
        assert cls.__name__ == class_name
        assert cls.__module__ == "quorvalent"
        assert cls.__bases__ == (base,)
        assert issubclass(cls, ValueError)
    assert qv.CorruptDataError is qv.QuorValentCorruptDataError


CODE_CLASSES = [
    (0, "QV_ARROW", "QuorValentArrowError"), (1, "QV_IO", "QuorValentIoError"),
    (2, "QV_CONTRACT_INVALID_JSON", "ContractError"), (3, "QV_CONTRACT_UNKNOWN_FIELD", "ContractError"),
    (4, "QV_CONTRACT_INVALID_BOUND", "ContractError"), (5, "QV_CONTRACT_INVALID_RATIO", "QuorValentError"),
    (6, "QV_CONTRACT_INVALID_TYPE", "ContractError"), (7, "QV_DRAFT_CONTRACT", "ContractError"),
    (8, "QV_CONTRACT_DUPLICATE_RULE", "QuorValentError"), (9, "QV_CONTRACT_TYPE_MISMATCH", "ContractError"),
    (10, "QV_REFERENCE_UNBOUND", "ContractError"), (11, "QV_SCHEMA_MISMATCH", "SchemaError"),
    (12, "QV_MISSING_COLUMN", "SchemaError"), (13, "QV_UNSUPPORTED_TYPE", "SchemaError"),
    (14, "QV_DUPLICATE_KEY", "QuorValentError"), (15, "QV_NO_KEY_COLUMNS", "QuorValentError"),
    (16, "QV_RESOURCE_LIMIT", "ResourceLimitError"), (17, "QV_CORRUPT_PARTITION", "QuorValentCorruptDataError"),
    (18, "QV_FINGERPRINT_VERSION", "QuorValentError"), (19, "QV_RECEIPT_INVALID", "ReceiptError"),
    (20, "QV_RECEIPT_INVALID_SIGNATURE", "ReceiptError"), (21, "QV_RECEIPT_UNTRUSTED_SIGNER", "ReceiptError"),
    (22, "QV_CANCELLED", "QuorValentError"),
]


@pytest.mark.parametrize("code,text,attribute", CODE_CLASSES)
def test_code_to_class(qvtest, code, text, attribute):
    with pytest.raises(qvtest.QuorValentError) as info:
        qvtest.raise_error("Contract", code, "boom")
    assert type(info.value) is getattr(qvtest, attribute)
    assert info.value.code == text
    assert info.value.args == ("boom",)
    assert str(info.value) == "boom"
    assert not hasattr(info.value, "path")
    assert not hasattr(info.value, "resource")


def test_contract_path_and_base_class_codes(qvtest):
    with pytest.raises(qvtest.ContractError) as info:
        qvtest.raise_error("Contract", 3, "unknown field `x`", "$.columns.x")
    assert info.value.path == "$.columns.x"
    assert info.value.code == "QV_CONTRACT_UNKNOWN_FIELD"
    for code in (5, 8):
        with pytest.raises(ValueError) as info:
            qvtest.raise_error("Contract", code, "m", "$.a")
        assert not isinstance(info.value, qvtest.ContractError)
        assert type(info.value) is qvtest.QuorValentError


@pytest.mark.parametrize("variant,args,attribute,code,message", [
    ("InvalidContract", ["bad mode"], "ContractError", "QV_CONTRACT_INVALID_JSON", "bad mode"),
    ("Json", ["expected value", 2, 5], "ContractError", "QV_CONTRACT_INVALID_JSON", "expected value at line 2 column 5"),
    ("Utf8", ["ab", 2, None], "QuorValentCorruptDataError", "QV_CORRUPT_PARTITION",
     "incomplete utf-8 byte sequence from index 2"),
    ("CorruptData", ["bad run"], "CorruptDataError", "QV_CORRUPT_PARTITION", "bad run"),
    ("DuplicateKey", ["7"], "QuorValentError", "QV_DUPLICATE_KEY", "Duplicate key `7`; diff keys must be unique"),
    ("NoKeyColumns", [], "QuorValentError", "QV_NO_KEY_COLUMNS", "At least one key column is required"),
    ("Cancelled", [], "QuorValentError", "QV_CANCELLED", "Operation cancelled"),
    ("MissingColumn", ["id"], "SchemaError", "QV_MISSING_COLUMN", "Key column `id` is missing"),
    ("Arrow", ["bad"], "QuorValentArrowError", "QV_ARROW", "bad"),
    ("Io", ["disk"], "QuorValentIoError", "QV_IO", "disk"),
    ("InvalidReceipt", ["r"], "ReceiptError", "QV_RECEIPT_INVALID", "r"),
    # A text that is not UTF-8 shows its stray bytes escaped instead of failing as a decoding error.
    ("Arrow", [b"zone `\xff`"], "QuorValentArrowError", "QV_ARROW", "zone `\\xff`"),
    ("MissingColumn", [b"id\xc3"], "SchemaError", "QV_MISSING_COLUMN", "Key column `id\\xc3` is missing"),
])
def test_variants_raise_their_class(qvtest, variant, args, attribute, code, message):
    with pytest.raises(qvtest.QuorValentError) as info:
        qvtest.raise_error(variant, *args)
    assert type(info.value) is getattr(qvtest, attribute)
    assert info.value.code == code
    assert info.value.args == (message,)
    assert not hasattr(info.value, "path")


@pytest.mark.parametrize("used,remaining", [(90, 10), (120, 0), (100, 0)])
def test_resource_limit_attributes(qvtest, used, remaining):
    with pytest.raises(qvtest.ResourceLimitError) as info:
        qvtest.raise_error("ResourceLimit", "memory", 10, used, 100)
    e = info.value
    assert (e.resource, e.requested_bytes, e.used_bytes, e.limit_bytes, e.remaining_bytes) == (
        "memory", 10, used, 100, remaining)
    assert e.code == "QV_RESOURCE_LIMIT"
    assert str(e) == f"Resource limit exceeded for memory: requested 10 with {used} used and 100 allowed"
    assert not hasattr(e, "path")
    assert "resource" not in type(e).__dict__


def test_resource_limit_keeps_u64_values(qvtest):
    big = 2**64 - 1
    with pytest.raises(qvtest.ResourceLimitError) as info:
        qvtest.raise_error("ResourceLimit", "diff output records", big, 0, big)
    assert info.value.requested_bytes == big
    assert info.value.remaining_bytes == big


@pytest.mark.parametrize("call,message", [
    (lambda t: t.bind_all_required(), "all_required() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda t: t.bind_all_required(1), "all_required() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda t: t.bind_all_required(1, c=3), "all_required() missing 1 required positional argument: 'b'"),
    (lambda t: t.bind_all_required(1, 2, 3, 4), "all_required() takes 3 positional arguments but 4 were given"),
    (lambda t: t.bind_one(1, 2), "one() takes 1 positional arguments but 2 were given"),
    (lambda t: t.bind_optional_only(1, 2), "optional_only() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda t: t.bind_mixed(1, 2, 3, 4, 5), "mixed() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda t: t.bind_mixed(1), "mixed() missing 1 required positional argument: 'contract_json'"),
    (lambda t: t.bind_mixed(1, 2, bogus=3), "mixed() got an unexpected keyword argument 'bogus'"),
    (lambda t: t.bind_mixed(1, 2, source=3), "mixed() got multiple values for argument 'source'"),
])
def test_binder_messages(qvtest, call, message):
    with pytest.raises(TypeError) as info:
        call(qvtest)
    assert str(info.value) == message


def test_binder_binds_by_position_and_keyword(qvtest):
    assert qvtest.bind_mixed(1, 2) == (1, 2, "<omitted>", "<omitted>")
    assert qvtest.bind_mixed(contract_json=2, source=1) == (1, 2, "<omitted>", "<omitted>")
    assert qvtest.bind_mixed(1, 2, threads=None) == (1, 2, "<omitted>", None)
    assert qvtest.bind_all_required(c=3, b=2, a=1) == (1, 2, 3)


def test_internal_failure_is_a_base_exception(qvtest):
    with pytest.raises(BaseException) as info:
        qvtest.internal_failure()
    cls = type(info.value)
    assert not issubclass(cls, Exception)
    assert cls.__bases__ == (BaseException,)
    assert "broken invariant" in str(info.value)
    # The interpreter and the module stay usable.
    assert qvtest.bind_all_required(1, 2, 3) == (1, 2, 3)


def test_engine_error_raised_without_the_lock(qvtest):
    with pytest.raises(qvtest.QuorValentError) as info:
        qvtest.engine_error_without_gil()
    assert info.value.code == "QV_CANCELLED"


def test_native_work_releases_the_lock(qvtest):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        qvtest.sleep_without_gil(300)
    finally:
        stop.set()
        thread.join()
    assert len(ticks) > 10


def _v2(**members):
    return json.dumps({"version": "quorvalent.contract.v2", **members})


_LISTS = pa.array([[1], [2]])
_HALVES = pa.array([[1.0], [2.0]], pa.list_(pa.float16()))
_STATUS = pa.array(["paid", "open"]).dictionary_encode()


@pytest.mark.parametrize("call,type_text,column", [
    # The schema of the data, whatever the contract names.
    (lambda qv: qv.check_arrow(pa.table({"id": [1, 2], "status": _STATUS}), _v2()), "Dictionary(Int32, Utf8)",
     "status"),
    (lambda qv: qv.profile_arrow(pa.table({"id": [1, 2], "status": _STATUS})), "Dictionary(Int32, Utf8)", "status"),
    (lambda qv: qv.diff_arrow(pa.table({"id": [1, 2], "h": _HALVES}), pa.table({"id": [1, 2], "h": _HALVES}),
                              ["id"], spill="never"), "Float16", "h"),
    (lambda qv: qv.detect_leakage_arrow(pa.table({"status": _STATUS}), pa.table({"status": _STATUS}), ["status"]),
     "Dictionary(Int32, Utf8)", "status"),
    # A rule that meets a value it cannot read, in a column the schema digest accepts.
    (lambda qv: qv.check_arrow(pa.table({"id": [1, 2], "l": _LISTS}), _v2(dataset_rules={"composite_unique": [
        {"name": "k", "columns": ["id", "l"]}]})), "composite uniqueness for List(Int64)", "l"),
    (lambda qv: qv.check_arrow(pa.table({"l": _LISTS}), _v2(dataset_rules={"monotonicity": [
        {"name": "m", "column": "l", "direction": "increasing"}]})), "monotonicity for List(Int64)", "l"),
    (lambda qv: qv.check_arrow(pa.table({"id": [1, 2], "b": [b"x", b"y"]}), _v2(row_rules=[
        {"name": "c", "when": {"left": {"column": "id"}, "op": "eq", "right": {"literal": 1}},
         "assert": {"column": "b", "not_null": True}}])), "conditional assertion for Binary", "b"),
    (lambda qv: qv.check_arrow(pa.table({"h": _HALVES}), _v2(columns={"h": {"unique": True}})), "Float16", "h"),
    # A key of a bound reference dataset.
    (lambda qv: qv.check_arrow(pa.table({"id": [1], "l": _LISTS.slice(0, 1)}), _v2(dataset_rules={"references": [
        {"name": "r", "columns": ["id", "l"], "reference": "known", "reference_columns": ["i", "key"]}]}),
        references=[("known", pa.table({"i": [1], "key": _LISTS.slice(0, 1)}))]),
     "composite uniqueness for List(Int64)", "key"),
])
def test_a_type_error_that_names_no_column_carries_the_column_in_a_note(qv, call, type_text, column):
    with pytest.raises(qv.SchemaError) as info:
        call(qv)
    assert info.value.code == "QV_UNSUPPORTED_TYPE"
    assert info.value.args == (f"Unsupported Arrow type `{type_text}` for canonical fingerprinting",)
    # Where add_note would keep it (Python 3.11 on), also on interpreters without add_note.
    assert info.value.__notes__ == [f'in column "{column}"']


def test_errors_whose_message_names_the_column_carry_no_note(qv):
    table = pa.table({"status": _STATUS, "x": ["a", "b"]})
    with pytest.raises(qv.ContractError, match="on column `status`") as typed:
        qv.check_arrow(table, _v2(columns={"status": {"unique": True}}))
    # Coded QV_UNSUPPORTED_TYPE like the errors above, but a contract error that names its column.
    with pytest.raises(qv.SchemaError, match="`x` is `Utf8`") as statistic:
        qv.check_arrow(table, _v2(dataset_rules={"mean": [{"name": "m", "column": "x"}]}))
    assert statistic.value.code == "QV_UNSUPPORTED_TYPE"
    assert not hasattr(typed.value, "__notes__") and not hasattr(statistic.value, "__notes__")
