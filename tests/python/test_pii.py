"""The personal-data scan: findings, counts, fingerprints recomputed with keyed `blake3`, and argument errors."""
import base64
import decimal
import math
import re
import struct

import pyarrow as pa
import pytest
from blake3 import blake3

KEY = bytes(range(1, 33))
KEY_TEXT = base64.urlsafe_b64encode(KEY).rstrip(b"=").decode()


def fingerprint(text, key=KEY):
    return "qv-pii-v2:" + blake3(b"quorvalent:privacy:v2\0" + text.encode(), key=key).hexdigest()


def stable(qv, source, **kwargs):
    return qv.scan_pii_arrow(source, fingerprint_mode="stable", fingerprint_key=KEY_TEXT, key_id="k1", **kwargs)


CELLS = ["alice@example.com", " bob@example.org ", "10.0.0.1", "DE89 3704 0044 0532 0130 00", "4111-1111-1111-1111",
         "+44 20 7946 0958", "plain text", None]
KINDS = ["email", "email", "ipv4", "iban", "payment_card", "phone"]


@pytest.mark.parametrize("text_type", [pa.string(), pa.large_string(), pa.string_view()])
def test_findings_on_text_columns(qv, text_type):
    table = pa.table({"note": pa.array(CELLS, text_type), "n": pa.array([1] * len(CELLS), pa.int64())})
    result = stable(qv, table)
    assert list(result) == ["counts_by_kind", "detected", "finding_count", "findings", "fingerprint_mode", "key_id",
                            "scanned_rows", "truncated"]
    assert result["scanned_rows"] == 8 and result["finding_count"] == 6 and result["detected"]
    assert result["counts_by_kind"] == {"email": 2, "iban": 1, "ipv4": 1, "payment_card": 1, "phone": 1}
    assert [f["kind"] for f in result["findings"]] == KINDS
    assert [f["row"] for f in result["findings"]] == [0, 1, 2, 3, 4, 5]
    assert [f["confidence"] for f in result["findings"]] == ["high"] * 5 + ["medium"]
    assert all(list(f) == ["column", "confidence", "kind", "row", "value_fingerprint"] for f in result["findings"])
    # The digest covers the untrimmed text: the padded address has its own fingerprint.
    assert [f["value_fingerprint"] for f in result["findings"]] == [fingerprint(t) for t in CELLS[:6]]
    assert result["fingerprint_mode"] == "stable" and result["key_id"] == "k1" and not result["truncated"]


def test_non_text_columns_and_confidence(qv):
    table = pa.table({
        "card": pa.array([4111111111111111, -4111111111111111, 4111111111111112, None], pa.int64()),
        "phone": pa.array([123456789, 12345678901234, 5, 7], pa.uint64()),
        "flag": pa.array([True, False, None, True]),
        "score": pa.array([1.5, 192.0, None, 0.25], pa.float64()),
    })
    result = stable(qv, table)
    found = [(f["column"], f["row"], f["kind"], f["confidence"]) for f in result["findings"]]
    assert found == [("card", 0, "payment_card", "low"), ("phone", 0, "phone", "low"),
                     ("card", 1, "payment_card", "high"), ("phone", 1, "phone", "low")]
    assert result["findings"][0]["value_fingerprint"] == fingerprint("4111111111111111")
    assert result["findings"][2]["value_fingerprint"] == fingerprint("-4111111111111111")
    assert result["scanned_rows"] == 4


def test_counts_stay_exact_past_max_findings(qv):
    emails = [f"user{i}@example.com" for i in range(250)]
    reader = pa.RecordBatchReader.from_batches(
        pa.schema([("a", pa.string()), ("b", pa.string())]),
        [pa.record_batch([pa.array(emails[i:i + 50]), pa.array(["10.1.1.1"] * 50)], names=["a", "b"])
         for i in range(0, 250, 50)])
    result = stable(qv, reader, max_findings=7)
    assert result["finding_count"] == 500 and result["counts_by_kind"] == {"email": 250, "ipv4": 250}
    assert result["truncated"] and len(result["findings"]) == 7
    assert [(f["column"], f["row"]) for f in result["findings"]] == [
        ("a", 0), ("b", 0), ("a", 1), ("b", 1), ("a", 2), ("b", 2), ("a", 3)]
    none_kept = stable(qv, pa.table({"a": emails[:3]}), max_findings=0)
    assert none_kept["findings"] == [] and none_kept["truncated"] and none_kept["finding_count"] == 3


def test_empty_and_null_streams(qv):
    empty = stable(qv, pa.table({"a": pa.array([], pa.string())}))
    assert empty == {"counts_by_kind": {}, "detected": False, "finding_count": 0, "findings": [],
                     "fingerprint_mode": "stable", "key_id": "k1", "scanned_rows": 0, "truncated": False}
    nulls = stable(qv, pa.table({"a": pa.array([None, None], pa.string()), "b": pa.array([None, None], pa.int64())}))
    assert nulls["scanned_rows"] == 2 and nulls["finding_count"] == 0


def test_fingerprint_modes(qv):
    table = pa.table({"x": ["a@b.co", "a@b.co"], "y": ["a@b.co", "c@d.co"]})
    first, second = stable(qv, table), stable(qv, table)
    assert first == second
    prints = [f["value_fingerprint"] for f in first["findings"]]
    assert prints[0] == prints[1] == prints[2] != prints[3]
    one, two = qv.scan_pii_arrow(table), qv.scan_pii_arrow(table)
    assert one["fingerprint_mode"] == "unlinkable"
    for run in (one, two):
        assert run["key_id"].startswith("run:") and len(run["key_id"]) == 20
        int(run["key_id"][4:], 16)
    assert one["key_id"] != two["key_id"]
    assert one["findings"][0]["value_fingerprint"] != two["findings"][0]["value_fingerprint"]
    assert one["findings"][0]["value_fingerprint"] not in prints
    spaced = qv.scan_pii_arrow(table, 100, "stable", KEY_TEXT, "  k 1  ")
    assert spaced["key_id"] == "  k 1  "


def test_argument_and_key_errors(qv):
    table = pa.table({"a": ["x"]})
    padded = base64.urlsafe_b64encode(KEY).decode()
    cases = [
        (dict(fingerprint_mode="Stable"), "Unsupported PII fingerprint_mode `Stable`; expected stable or unlinkable"),
        (dict(fingerprint_mode=" stable"), "Unsupported PII fingerprint_mode ` stable`; expected stable or unlinkable"),
        (dict(fingerprint_mode="UNLINKABLE"),
         "Unsupported PII fingerprint_mode `UNLINKABLE`; expected stable or unlinkable"),
        (dict(fingerprint_mode="stable"), "stable PII mode requires a 32-byte fingerprint_key"),
        (dict(fingerprint_mode="stable", key_id="k"), "stable PII mode requires a 32-byte fingerprint_key"),
        (dict(fingerprint_mode="stable", fingerprint_key="bad"), "stable PII mode requires key_id"),
        (dict(fingerprint_mode="stable", fingerprint_key=padded, key_id="k"),
         "stable PII fingerprint_key must encode exactly 32 bytes"),
        (dict(fingerprint_mode="stable", fingerprint_key=KEY_TEXT[:-1], key_id="k"),
         "stable PII fingerprint_key must encode exactly 32 bytes"),
        (dict(fingerprint_mode="stable", fingerprint_key=KEY_TEXT[:-1] + "B", key_id="k"),
         "stable PII fingerprint_key must encode exactly 32 bytes"),
        (dict(fingerprint_mode="stable", fingerprint_key=KEY_TEXT, key_id=" \u3000\t"),
         "stable PII fingerprints require a non-empty key_id"),
        (dict(key_id=""), "unlinkable PII mode does not accept fingerprint_key or key_id"),
        (dict(fingerprint_key=KEY_TEXT), "unlinkable PII mode does not accept fingerprint_key or key_id"),
    ]
    for kwargs, message in cases:
        with pytest.raises(qv.ContractError) as info:
            qv.scan_pii_arrow(table, **kwargs)
        assert str(info.value) == message and info.value.code == "QV_CONTRACT_INVALID_JSON"
        assert KEY_TEXT not in str(info.value)
    assert qv.scan_pii_arrow(table, fingerprint_key=None, key_id=None)["fingerprint_mode"] == "unlinkable"
    # Binding refusals name the argument; the key checks never run after one.
    for kwargs, error, parameter in [
        (dict(max_findings=None), TypeError, "max_findings"),
        (dict(max_findings=-1), OverflowError, "max_findings"),
        (dict(fingerprint_mode=None), TypeError, "fingerprint_mode"),
        (dict(fingerprint_mode="bad", fingerprint_key=b"x"), TypeError, "fingerprint_key"),
        (dict(fingerprint_mode="bad", key_id=3), TypeError, "key_id"),
    ]:
        with pytest.raises(error) as info:
            qv.scan_pii_arrow(table, **kwargs)
        assert getattr(info.value, "__notes__", [f"while processing '{parameter}'"]) == [
            f"while processing '{parameter}'"]
    with pytest.raises(TypeError) as info:
        qv.scan_pii_arrow([1, 2], fingerprint_mode=None)
    assert getattr(info.value, "__notes__", ["while processing 'source'"]) == ["while processing 'source'"]
    with pytest.raises(TypeError):
        qv.scan_pii_arrow()
    assert qv.scan_pii_arrow.__text_signature__ == (
        '(source, max_findings=100, fingerprint_mode="unlinkable", fingerprint_key=None, key_id=None)')


# An independent reading of the detector table, with Python's `re` in place of the module's engine. The cases
# avoid the few letters whose case folding differs between the two engines (dotted and dotless i).
EMAIL = re.compile(r"(?i)^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"
                   r"(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$")
IPV4 = re.compile(r"^(?:\d{1,3}\.){3}\d{1,3}$")
PHONE = re.compile(r"^\+?[0-9][0-9 ()-]{7,19}$")
WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
              "\u2028\u2029\u202f\u205f\u3000"
DIGITS = set("0123456789")


def luhn(digits):
    total = 0
    for i, d in enumerate(reversed(digits)):
        d = int(d) * (2 if i % 2 else 1)
        total += d - 9 if d > 9 else d
    return total % 10 == 0


def oracle(text, numeric):
    t = text.strip(WHITE_SPACE)
    if not t:
        return None
    if "@" in t and EMAIL.search(t):
        return "email", "high"
    if "." in t and set(t) <= DIGITS | {"."} and IPV4.search(t) and t.count(".") == 3 \
            and all(int(p) <= 255 for p in t.split(".")):
        return "ipv4", "high"
    counted = "".join(c for c in t if c not in " \t\n\f\r")
    if t.isascii() and 15 <= len(counted) <= 34 and counted[:2].isalpha() and set(counted[2:4]) <= DIGITS \
            and counted.isalnum():
        moved = counted[4:] + counted[:4]
        if int("".join(str(int(c, 36)) for c in moved)) % 97 == 1:
            return "iban", "high"
    plain = numeric and set(t) <= DIGITS
    size = len(t.encode())
    digits = [c for c in t if c in DIGITS]
    if 13 <= size <= 23 and t.isascii() and set(t) <= DIGITS | {" ", "-"} and 13 <= len(digits) <= 19 \
            and luhn(digits):
        return "payment_card", "low" if plain else "high"
    if 8 <= size <= 20 and (t[0] == "+" or t[0] in DIGITS) and set(t) <= DIGITS | set(" ()+-") \
            and PHONE.search(t) and 8 <= len(digits) <= 15:
        return "phone", "low" if plain else "medium"
    return None


def variants():
    seeds = ["alice@example.com", "a.b+c@sub.example.co.uk", "x@y", "x@-y.com", "kelvin@\u212a.com",
             "1.2.3.4", "010.001.000.255", "256.1.1.1", "1.2.3.4.5", "1..2.3", "\u0661.2.3.4",
             "DE89370400440532013000", "de89 3704 0044 0532 0130 00", "GB82WEST12345698765432", "NO9386011117947",
             "4111111111111111", "4111 1111 1111 1111", "4111-1111-1111-1111", "4222222222222", "378282246310005",
             "+44 20 7946 0958", "(555) 123-4567", "555 123 4567", "12345678", "1234567890123", "+1 (800) 555-0199",
             "2024-01-31", "hello world", "", "-"]
    for seed in seeds:
        yield seed
        yield "\u3000" + seed + "\u2003"
        yield "\x1c" + seed  # not White_Space, though Python's str.isspace says it is
        for i in range(0, len(seed), 3):  # one character changed, dropped or doubled
            yield seed[:i] + ("7" if seed[i] != "7" else "1") + seed[i + 1:]
            yield seed[:i] + seed[i + 1:]
            yield seed[:i] + seed[i] + seed[i:]


def test_detectors_agree_with_an_independent_reading(qv):
    texts = list(dict.fromkeys(variants()))
    numbers = [n for n in (int(t) for t in texts if t.isdigit() and t.isascii()) if n < 2**63]
    numbers += [-n for n in numbers]
    table = pa.table({"text": pa.array(texts + [None] * (len(numbers) - len(texts))),
                      "number": pa.array(numbers + [None] * (len(texts) - len(numbers)), pa.int64())})
    result = stable(qv, table, max_findings=10**6)
    found = {(f["column"], f["row"]): (f["kind"], f["confidence"]) for f in result["findings"]}
    expected = {("text", i): oracle(t, False) for i, t in enumerate(texts)}
    expected.update({("number", i): oracle(str(n), True) for i, n in enumerate(numbers)})
    expected = {k: v for k, v in expected.items() if v is not None}
    assert found == expected
    assert len(set(v[0] for v in expected.values())) == 5  # every kind is exercised


def halves(*values):
    data = struct.pack(f"<{len(values)}e", *values)
    return pa.Array.from_buffers(pa.float16(), len(values), [None, pa.py_buffer(data)])


def decimals(bits, precision, scale, unscaled):
    data = b"".join(v.to_bytes(bits // 8, "little", signed=True) for v in unscaled)
    kind = {32: pa.decimal32, 64: pa.decimal64, 128: pa.decimal128, 256: pa.decimal256}[bits]
    return pa.Array.from_buffers(kind(precision, scale), len(unscaled), [None, pa.py_buffer(data)])


def scaled(unscaled, scale):
    return format(decimal.Decimal(unscaled).scaleb(-scale, decimal.Context(prec=200)), "f")


EMAIL_TEXT = "ada@example.com"
WIDE = [-(2**255), 2**255 - 1, 0, -1]
# A column of every type the import accepts beyond text, and the display text each cell is read through.
DISPLAYED = [
    ("time32[s]", pa.array([0, 45296, None], pa.time32("s")), ["00:00:00", "12:34:56", None]),
    ("time32[ms]", pa.array([45296789, 1500], pa.time32("ms")), ["12:34:56.789", "00:00:01.500"]),
    ("time64[us]", pa.array([45296000001, 1000], pa.time64("us")), ["12:34:56.000001", "00:00:00.001"]),
    ("time64[ns]", pa.array([86399999999999, 1500], pa.time64("ns")), ["23:59:59.999999999", "00:00:00.000001500"]),
    ("time outside the day", pa.array([86400, -1], pa.time32("s")),
     [f"ERROR: Time32 value {v} is outside the 24 hours of a day" for v in (86400, -1)]),
    ("duration", pa.array([123456789, -5], pa.duration("ms")), ["123456789", "-5"]),
    ("interval", pa.array([pa.MonthDayNano([1, 2, 3]), pa.MonthDayNano([-1, 0, -3])], pa.month_day_nano_interval()),
     ["1M2d3ns", "-1M0d-3ns"]),
    ("fixed_size_binary", pa.array([b"\x01\x23\x45\x67\x89", b"\xff\x00\xab\xcd\xef"], pa.binary(5)),
     ["0123456789", "ff00abcdef"]),
    ("float16", halves(0.1, 1.5, 65504, -0.0, math.inf, math.nan),
     ["0.0999755859375", "1.5", "65504.0", "-0.0", "inf", "NaN"]),
    ("decimal32", decimals(32, 9, 2, [12345, -5, 2**31 - 1]), ["123.45", "-0.05", "21474836.47"]),
    ("decimal32 negative scale", decimals(32, 9, -2, [123456789]), ["12345678900"]),
    ("decimal64", decimals(64, 18, 0, [123456789012, -(2**63)]), ["123456789012", str(-(2**63))]),
    ("decimal256", decimals(256, 76, 40, WIDE), [scaled(v, 40) for v in WIDE]),
    ("decimal256 beyond its scales", decimals(256, 76, 77, [-1]),
     ["ERROR: Decimal256 value -1 with scale 77 is outside the displayable scales -76 to 76"]),
    ("dictionary", pa.array([EMAIL_TEXT, None, "x", EMAIL_TEXT]).dictionary_encode(), [EMAIL_TEXT, None, "x", EMAIL_TEXT]),
    ("dictionary of a null value", pa.DictionaryArray.from_arrays(pa.array([1, 0], pa.int8()), pa.array([None, "123456789"])),
     ["123456789", "null"]),
    ("run_end_encoded", pa.RunEndEncodedArray.from_arrays(pa.array([2, 3], pa.int16()), [EMAIL_TEXT, None]),
     [EMAIL_TEXT, EMAIL_TEXT, "null"]),
    ("sparse union", pa.UnionArray.from_sparse(pa.array([0, 1], pa.int8()), [pa.array([7, 8]), pa.array(["a", "b"])]),
     ["7", "b"]),
    ("dense union", pa.UnionArray.from_dense(pa.array([1, 0, 1], pa.int8()), pa.array([0, 0, 1], pa.int32()),
                                             [pa.array([123456789]), pa.array(["a", None])]),
     ["a", "123456789", "null"]),
    ("list_view", pa.ListViewArray.from_arrays([1, 0], [2, 1], pa.array([1, 2, 3])), ["[2, 3]", "[1]"]),
    ("large_list_view", pa.LargeListViewArray.from_arrays([0], [2], pa.array([None, 2])), ["[null, 2]"]),
    ("list of times", pa.array([[1, None]], pa.list_(pa.time32("s"))), ["[00:00:01, null]"]),
    ("struct of a dictionary", pa.StructArray.from_arrays([pa.array(["x"]).dictionary_encode()], ["d"]), ["{d: x}"]),
    ("null", pa.nulls(2), [None, None]),
]


@pytest.mark.parametrize("array,texts", [c[1:] for c in DISPLAYED], ids=[c[0] for c in DISPLAYED])
def test_every_type_is_scanned_through_its_display_text(qv, qvtest, array, texts):
    table = pa.table({"c": array})
    assert qvtest.display_cells(table) == [texts]
    result = stable(qv, table)
    assert result["scanned_rows"] == len(texts)
    found = [(f["row"], f["kind"], f["confidence"], f["value_fingerprint"]) for f in result["findings"]]
    expected = [(row, *oracle(text, False), fingerprint(text)) for row, text in enumerate(texts)
                if text is not None and oracle(text, False) is not None]
    assert found == expected
