"""Column kernels over pyarrow-built data: one case table per value kind, slices with bitmap offsets, character
counts against Python's len(str), and the unique store fed before the text rules."""
import datetime
import decimal
import json
import random
import re

import pyarrow as pa
import pytest

MESSAGES = {
    "not_null": "Null value is not allowed",
    "min": "Value is below the compiled minimum",
    "max": "Value is above the compiled maximum",
    "nan": "NaN value is not allowed",
    "pattern": "Value does not match the required pattern",
    "allowed": "Value is not in the allowlist",
}
NAN = float("nan")
INF = float("inf")
D = decimal.Decimal


def run(qvtest, data, columns, max_samples=100, max_memory=1 << 29, **members):
    document = json.dumps({"version": "quorvalent.contract.v2", "columns": columns, **members})
    if isinstance(data, pa.Array):
        data = pa.table({"c": data})
    return qvtest.run_column_kernels(document, data, max_samples, max_memory)


def expected(*pairs, column="c"):
    return [(rule, column, row, MESSAGES[rule]) for rule, row in pairs]


def ts(unit, text):
    return pa.scalar(datetime.datetime.fromisoformat(text), pa.timestamp(unit)).value


# (array, rules, expected (rule, row) pairs); every array holds a null to show it reaches not_null only.
KIND_CASES = [
    ("boolean", pa.array([True, None, False]), {"not_null": True}, [("not_null", 1)]),
    ("int8", pa.array([-128, -5, None, 100, 127], pa.int8()), {"min": -5, "max": 100}, [("min", 0), ("max", 4)]),
    ("int16", pa.array([-32768, None, 32767], pa.int16()), {"min": -32767, "max": 32766, "not_null": True},
     [("min", 0), ("not_null", 1), ("max", 2)]),
    ("int32", pa.array([-(2**31), 0, None, 2**31 - 1], pa.int32()), {"min": 0}, [("min", 0)]),
    ("int64", pa.array([-(2**63), None, 2**63 - 1], pa.int64()), {"min": -(2**63) + 1, "max": 2**63 - 2},
     [("min", 0), ("max", 2)]),
    ("uint8", pa.array([0, 1, None, 255], pa.uint8()), {"min": 1, "max": 254}, [("min", 0), ("max", 3)]),
    ("uint16", pa.array([65535, None], pa.uint16()), {"max": 65534}, [("max", 0)]),
    ("uint32", pa.array([None, 2**32 - 1, 7], pa.uint32()), {"min": 8}, [("min", 2)]),
    ("uint64", pa.array([0, None, 2**64 - 1, 2**63], pa.uint64()), {"min": 1, "max": 2**64 - 2},
     [("min", 0), ("max", 2)]),
    # Float32 values are compared with 32-bit bounds: float32(0.1) equals the bound 0.1, though it exceeds 0.1 in
    # 64 bits. NaN goes to the nan rule (declared through min/max) and never to the bounds; infinities do reach them.
    ("float32", pa.array([0.1, 0.2, NAN, INF, -INF, None], pa.float32()), {"min": -1, "max": 0.1},
     [("max", 1), ("nan", 2), ("max", 3), ("min", 4)]),
    ("float64", pa.array([1.0, NAN, INF, -INF, -0.0, 0.0, None], pa.float64()), {"min": 0, "max": 1, "nan": "allow"},
     [("max", 2), ("min", 3)]),
    ("float64 nan rule", pa.array([NAN, 5.0, None]), {"nan": "reject", "not_null": True},
     [("nan", 0), ("not_null", 2)]),
    ("date32", pa.array([datetime.date(2024, 1, 1), datetime.date(2023, 12, 31), None, datetime.date(2024, 2, 1)]),
     {"min": "2024-01-01", "max": "2024-01-31"}, [("min", 1), ("max", 3)]),
    ("date64", pa.array([datetime.date(2024, 1, 1), None, datetime.date(1969, 12, 31)], pa.date64()),
     {"min": "1970-01-01"}, [("min", 2)]),
    ("decimal128", pa.array([D("-1.00"), D("-0.50"), None, D("-0.49"), D("-0.48")], pa.decimal128(10, 2)),
     {"min": "-0.50", "max": "-0.49"}, [("min", 0), ("max", 4)]),
    ("timestamp s", pa.array([ts("s", "2024-01-01T00:00:00"), None, ts("s", "2023-12-31T23:59:59")],
                             pa.timestamp("s")), {"min": "2024-01-01T00:00:00Z"}, [("min", 2)]),
    ("timestamp ms", pa.array([ts("ms", "2024-01-01T00:00:00.001"), ts("ms", "2024-01-01T00:00:00.002")],
                              pa.timestamp("ms", tz="UTC")), {"max": "2024-01-01T00:00:00.001Z"}, [("max", 1)]),
    ("timestamp us", pa.array([ts("us", "2024-01-01T00:00:00"), ts("us", "2023-12-31T23:59:59.999999"), None],
                              pa.timestamp("us")), {"min": "2024-01-01T00:00:00Z", "not_null": True},
     [("min", 1), ("not_null", 2)]),
    ("timestamp ns", pa.array([-1, 0, 1], pa.timestamp("ns")), {"min": "1970-01-01T00:00:00Z",
                                                                "max": "1970-01-01T00:00:00Z"},
     [("min", 0), ("max", 2)]),
    ("utf8", pa.array(["abc", "xbz", None, ""]), {"pattern": "b", "allowed": ["abc", ""]},
     [("allowed", 1), ("pattern", 3)]),
    ("utf8 long allowlist", pa.array(["v3", "v39", "v40", "V3"]), {"allowed": [f"v{i}" for i in range(40)]},
     [("allowed", 2), ("allowed", 3)]),
    ("utf8 anchored", pa.array(["abc", "bcd", None]), {"pattern": "^b", "not_null": True},
     [("pattern", 0), ("not_null", 2)]),
    ("large_utf8", pa.array(["Abc", "abc", None], pa.large_string()), {"allowed": ["abc"], "pattern": "^[a-z]+$"},
     [("pattern", 0), ("allowed", 0)]),
    # Views of 12 bytes are inline, of 13 out of line.
    ("utf8_view", pa.array(["twelve bytes", "thirteen byte", None, "twelve bytez"], pa.string_view()),
     {"allowed": ["twelve bytes", "thirteen byte"], "pattern": "e$|s$"},
     [("pattern", 3), ("allowed", 3)]),
    ("binary", pa.array([b"\x00", None], pa.binary()), {"not_null": True}, [("not_null", 1)]),
    ("large_binary", pa.array([None, b""], pa.large_binary()), {"not_null": True}, [("not_null", 0)]),
    ("binary_view", pa.array([b"x" * 20, None], pa.binary_view()), {"not_null": True}, [("not_null", 1)]),
    ("nested list", pa.array([[1], None, []], pa.list_(pa.int32())), {"not_null": True}, [("not_null", 1)]),
    ("nested struct", pa.array([{"a": 1}, None], pa.struct([("a", pa.int64())])), {"not_null": True},
     [("not_null", 1)]),
    # A column of the Null type has no validity bitmap: it holds no null cell.
    ("null type", pa.array([None, None], pa.null()), {"not_null": True}, []),
    # Other types without a kind of their own still have bitmaps.
    ("time32 (null-only kind)", pa.array([1, None], pa.time32("s")), {"not_null": True}, [("not_null", 1)]),
]


@pytest.mark.parametrize("array,rules,pairs", [c[1:] for c in KIND_CASES], ids=[c[0] for c in KIND_CASES])
def test_kind_cases(qvtest, array, rules, pairs):
    result = run(qvtest, array, {"c": rules})
    assert result["findings"] == expected(*pairs)
    assert result["violation_count"] == len(pairs)
    assert not result["truncated"]


def test_every_value_kind_is_covered():
    kinds = {str(c[1].type).split("[")[0].split("<")[0].split("(")[0] for c in KIND_CASES}
    assert {"bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float", "double",
            "date32", "date64", "decimal128", "timestamp", "string", "large_string", "string_view", "binary",
            "large_binary", "binary_view", "list", "struct", "null", "time32"} <= kinds


# (array, expected distinct count, expected duplicate samples) for a unique column; nulls are never inserted.
UNIQUE_CASES = [
    ("boolean", pa.array([True, None, False, True, None]), 2, [(0, 3)]),
    ("int16", pa.array([-1, 65535 - 65536, None, 1], pa.int16()), 2, [(0, 1)]),
    ("uint64", pa.array([2**64 - 1, 2**64 - 1, 0], pa.uint64()), 2, [(0, 1)]),
    # +0.0 and -0.0 are different values; NaNs with one bit pattern are duplicates.
    ("float64", pa.array([0.0, -0.0, NAN, NAN, None]), 3, [(2, 3)]),
    ("float32", pa.array([1.5, 1.5, -0.0], pa.float32()), 2, [(0, 1)]),
    ("date32", pa.array([datetime.date(2024, 1, 1)] * 2), 1, [(0, 1)]),
    ("decimal128", pa.array([D("-1.00"), D("1.00"), D("-1.00")], pa.decimal128(5, 2)), 2, [(0, 2)]),
    ("timestamp", pa.array([5, 5, 6], pa.timestamp("ns")), 2, [(0, 1)]),
    ("large_utf8", pa.array(["a", "b", "a", None, None], pa.large_string()), 2, [(0, 2)]),
    ("utf8_view", pa.array(["thirteen byte", "twelve bytes", "thirteen byte"], pa.string_view()), 2, [(0, 2)]),
    ("binary", pa.array([b"", b"", None]), 1, [(0, 1)]),
    ("binary_view", pa.array([b"y" * 13, b"y" * 12, b"y" * 13], pa.binary_view()), 2, [(0, 2)]),
    ("list", pa.array([[1, 2], [1], [1, 2], None], pa.list_(pa.int64())), 2, [(0, 2)]),
]


@pytest.mark.parametrize("array,distinct,samples", [c[1:] for c in UNIQUE_CASES], ids=[c[0] for c in UNIQUE_CASES])
def test_unique_values_reach_the_store(qvtest, array, distinct, samples):
    result = run(qvtest, array, {"c": {"unique": True, "not_null": True}})
    nulls = [i for i, null in enumerate(array.is_null().to_pylist()) if null]
    assert result["findings"] == expected(*[("not_null", i) for i in nulls])
    assert result["stores"]["c"] == (distinct, len(samples), samples)


def test_text_value_enters_the_store_before_its_rules(qvtest):
    array = pa.array(["x1", "bad", "bad", None])
    result = run(qvtest, array, {"c": {"unique": True, "pattern": "^x", "allowed": ["x1"]}})
    assert result["findings"] == expected(("pattern", 1), ("allowed", 1), ("pattern", 2), ("allowed", 2))
    assert result["stores"]["c"] == (2, 1, [(1, 2)])


def test_one_value_records_pattern_allowed_and_length(qvtest):
    result = run(qvtest, pa.array(["toolong", "ok"]), {"c": {"pattern": "^o", "allowed": ["ok"], "max_length": 3}})
    assert result["findings"] == [
        ("pattern", "c", 0, MESSAGES["pattern"]),
        ("allowed", "c", 0, MESSAGES["allowed"]),
        ("max_length", "c", 0, "Value is 7 character(s), longer than the contract allows"),
    ]
    assert result["violation_count"] == 3


def test_empty_text_is_searched_tested_and_counted(qvtest):
    result = run(qvtest, pa.array([""]), {"c": {"pattern": "^$", "allowed": ["a"], "min_length": 1}})
    assert result["findings"] == [
        ("allowed", "c", 0, MESSAGES["allowed"]),
        ("min_length", "c", 0, "Value is 0 character(s), shorter than the contract allows"),
    ]


def test_lengths_count_unicode_scalar_values(qvtest):
    rng = random.Random(1815)
    alphabet = ["a", "é", "e\u0301", "😀", "中", "\u0000", "Z"]
    values = ["é", "e\u0301", "😀"] + ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))
                                       for _ in range(300)]
    for array in (pa.array(values), pa.array(values, pa.large_string()), pa.array(values, pa.string_view())):
        result = run(qvtest, array, {"c": {"min_length": 3, "max_length": 4}})
        want = []
        for row, value in enumerate(values):
            n = len(value)
            if n < 3:
                want.append(("min_length", "c", row, f"Value is {n} character(s), shorter than the contract allows"))
            if n > 4:
                want.append(("max_length", "c", row, f"Value is {n} character(s), longer than the contract allows"))
        assert result["findings"] == want[:100]
        assert result["violation_count"] == len(want)
    assert [len(v) for v in values[:3]] == [1, 2, 1]


def test_lengths_apply_to_texts_only(qvtest):
    result = run(qvtest, pa.array([b"toolong"]), {"c": {"max_length": 1}})
    assert result["violation_count"] == 0


def python_findings(values, low, high, not_null, offset=0):
    want = []
    for i, v in enumerate(values):
        if v is None:
            if not_null:
                want.append(("not_null", i + offset))
        elif v < low:
            want.append(("min", i + offset))
        elif v > high:
            want.append(("max", i + offset))
    return want


@pytest.mark.parametrize("type_", [pa.int32(), pa.uint16(), pa.float64(), pa.float32(), pa.date32()],
                         ids=str)
def test_sliced_batches_with_bitmap_offsets(qvtest, type_):
    rng = random.Random(str(type_))
    raw = [None if rng.random() < 0.2 else rng.randint(0, 1000) for _ in range(1000)]
    values = [datetime.date(2000, 1, 1) + datetime.timedelta(days=v) if v is not None and type_ == pa.date32()
              else v for v in raw]
    whole = pa.array(values, type_)
    low, high = (datetime.date(2000, 1, 1) + datetime.timedelta(days=100),
                 datetime.date(2000, 1, 1) + datetime.timedelta(days=900)) if type_ == pa.date32() else (100, 900)
    batches, cuts = [], [(3, 130), (133, 1), (134, 0), (134, 500), (634, 366)]
    for start, length in cuts:
        batches.append(pa.record_batch({"c": whole.slice(start, length)}))
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    rules = {"min": str(low), "max": str(high)} if type_ == pa.date32() else {"min": low, "max": high}
    result = run(qvtest, reader, {"c": {**rules, "not_null": True}}, max_samples=100000, max_findings=100000)
    want = python_findings(values[3:], low, high, True)
    assert [(f[0], f[2]) for f in result["findings"]] == want
    assert result["violation_count"] == len(want)


@pytest.mark.parametrize("unique", [False, True], ids=["no store", "store"])
@pytest.mark.parametrize("pattern", ["^x[0-9]+$", r"^x\d+$"], ids=["byte automaton", "re2"])
@pytest.mark.parametrize("type_", [pa.string(), pa.large_string(), pa.string_view()], ids=str)
def test_text_rules_over_sliced_blocks_match_python(qvtest, type_, pattern, unique):
    # Blocks of 64 rows cut at odd offsets, with nulls, failing and passing cells; with a store every row is
    # visited for its insert and the rules' results still come from the block scan.
    rng = random.Random(f"{type_}{pattern}{unique}")
    choices = ["x1", "x22", "x333", "y1", "", "x", "x1y", "long value that is not inline x9", "é"]
    values = [None if rng.random() < 0.15 else rng.choice(choices) for _ in range(700)]
    allowed = ["x1", "x22", "y1", "", "é"]
    whole = pa.array(values, type_)
    cuts = [(5, 64), (69, 1), (70, 0), (70, 200), (270, 430)]
    batches = [pa.record_batch({"c": whole.slice(start, length)}) for start, length in cuts]
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    rules = {"pattern": pattern, "allowed": allowed, "not_null": True, "unique": unique}
    result = run(qvtest, reader, {"c": rules}, max_samples=100000, max_findings=100000)
    want = []
    for row, v in enumerate(values[5:]):
        if v is None:
            want.append(("not_null", row))
            continue
        if not re.search(pattern, v):
            want.append(("pattern", row))
        if v not in allowed:
            want.append(("allowed", row))
    assert [(f[0], f[2]) for f in result["findings"]] == want
    if unique:
        kept = [v for v in values[5:] if v is not None]
        assert result["stores"]["c"][0] == len(set(kept))


def near_misses(rng, text):
    """Texts that differ from `text` in one byte, one end or its length."""
    out = [text + "a", text[:-1], "a" + text]
    if text:
        k = rng.randrange(len(text))
        out.append(text[:k] + chr(ord(text[k]) ^ 1) + text[k + 1:])
        out.append(text[:-1] + chr(ord(text[-1]) ^ 0x20))
    return out


@pytest.mark.parametrize("entries", [1, 4, 16, 17, 40], ids=lambda n: f"{n} entries")
@pytest.mark.parametrize("type_", [pa.string(), pa.large_string(), pa.string_view()], ids=str)
def test_allowlists_of_every_size_over_sliced_blocks_match_python(qvtest, type_, entries):
    # Entries of 0 to 24 bytes sharing prefixes and suffixes, and values one byte, one end or one length away
    # from them: every width of the compared words, both sides of the 16-byte edge, and lists scanned or hashed.
    rng = random.Random(f"{type_}{entries}")
    stems = ["", "q", "qv", "abc", "void", "pending", "closed!", "abcdefgh", "abcdefghi", "0123456789abcdef",
             "0123456789abcdefg", "0123456789abcdefghijklmn", "é", "aé"]
    allowed = sorted({rng.choice(stems) + "".join(rng.choice("ab") for _ in range(rng.randrange(3)))
                      for _ in range(entries * 3)})[:entries]
    pool = sorted({m for e in allowed for m in near_misses(rng, e)} | set(allowed) | set(stems))
    values = [None if rng.random() < 0.1 else rng.choice(pool) for _ in range(900)]
    whole = pa.array(values, type_)
    cuts = [(7, 64), (71, 63), (134, 1), (135, 765)]
    batches = [pa.record_batch({"c": whole.slice(start, length)}) for start, length in cuts]
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    result = run(qvtest, reader, {"c": {"allowed": allowed}}, max_samples=100000, max_findings=100000)
    want = [("allowed", row) for row, v in enumerate(values[7:]) if v is not None and v not in set(allowed)]
    assert [(f[0], f[2]) for f in result["findings"]] == want
    assert 0 < len(want) < len(values) - 7


def test_violations_are_counted_past_the_cap_and_rows_are_absolute(qvtest):
    batches = [pa.record_batch({"c": pa.array([None] * 70 + [5] * 30, pa.int64())}) for _ in range(3)]
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    result = run(qvtest, reader, {"c": {"not_null": True, "max": 4}}, max_samples=3, max_findings=1000)
    assert result["violation_count"] == 300
    assert result["truncated"]
    assert result["findings"] == expected(("not_null", 0), ("not_null", 1), ("not_null", 2))

    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    result = run(qvtest, reader, {"c": {"not_null": True}}, max_samples=1000, max_findings=1000)
    rows = [f[2] for f in result["findings"]]
    assert rows == [b * 100 + i for b in range(3) for i in range(70)]


def test_a_refused_finding_fails_after_its_kernel(qvtest):
    with pytest.raises(Exception) as info:
        run(qvtest, pa.array([None, 1]), {"c": {"not_null": True}}, max_memory=300)
    assert str(info.value) == "Resource limit exceeded for memory: requested 346 with 0 used and 300 allowed"
    assert info.value.code == "QV_RESOURCE_LIMIT"


def test_columns_are_checked_in_schema_order(qvtest):
    table = pa.table({"b": pa.array([None, 1]), "a": pa.array([None, "x"])})
    result = run(qvtest, table, {"a": {"not_null": True}, "b": {"not_null": True, "max": 0}})
    assert [(f[1], f[0], f[2]) for f in result["findings"]] == [("b", "not_null", 0), ("b", "max", 1),
                                                              ("a", "not_null", 0)]
