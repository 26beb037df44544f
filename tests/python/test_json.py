"""JSON results as Python objects, and canonical JSON, through the test-only module."""
import json
import math

import pytest

INT64_MIN, INT64_MAX, UINT64_MAX = -(2**63), 2**63 - 1, 2**64 - 1


def expected_number(text):
    """The conversion rule, computed with Python's exact integers and its correctly rounded float()."""
    body = text[1:] if text[:1] in "+-" else text
    if body.isdigit() and body.isascii():
        value = int(text)
        if INT64_MIN <= value <= INT64_MAX or (not text.startswith("-") and value <= UINT64_MAX):
            return value
    return float(text)


NUMBER_TEXTS = [
    "0", "-0", "+7", "42", "-9223372036854775808", "9223372036854775807", "9223372036854775808",
    "18446744073709551615", "+18446744073709551615", "18446744073709551616", "-9223372036854775809",
    "1.0", "1e3", "-0.0", "0.1", "1.50", "1e-400", "-1e-400", "2.2250738585072011e-308", "1.7976931348623157e308",
    "123456789012345678901234567890",
]


@pytest.mark.parametrize("text", NUMBER_TEXTS)
def test_number_table(qvtest, text):
    got = qvtest.json_number_to_python(text)
    want = expected_number(text)
    assert type(got) is type(want)
    assert got == want
    if isinstance(want, float):
        assert math.copysign(1.0, got) == math.copysign(1.0, want)


def test_number_examples(qvtest):
    assert qvtest.json_number_to_python("18446744073709551616") == 1.8446744073709552e19
    assert qvtest.json_number_to_python("-9223372036854775809") == -9.223372036854776e18
    assert type(qvtest.json_number_to_python("1.0")) is float


@pytest.mark.parametrize("text", ["1e400", "-1e400", "nan", "inf", "abc", ""])
def test_unsupported_number(qvtest, text):
    with pytest.raises(qvtest.ContractError) as info:
        qvtest.json_number_to_python(text)
    assert str(info.value) == "serialized result contains an unsupported JSON number"
    assert info.value.code == "QV_CONTRACT_INVALID_JSON"
    assert not hasattr(info.value, "path")


def test_unsupported_number_deep_inside_fails_whole_conversion(qvtest):
    with pytest.raises(qvtest.ContractError, match="unsupported JSON number"):
        qvtest.parse_json_to_python('[1, [2, {"a": [3, 1e400], "b": "x"}], 4]')


def test_keys_in_byte_order_at_every_level(qvtest):
    value = qvtest.parse_json_to_python(r'{"b": 1, "a": {"z": 0, "\u00e9": 1, "Z": 2, "\ud83d\ude00": 3, "\ue000": 4}, "B": 3}')
    assert list(value) == ["B", "a", "b"]
    assert list(value["a"]) == sorted(value["a"], key=lambda name: name.encode("utf-8"))


def test_document_matches_python_json(qvtest):
    text = '{"list": [null, true, false, "s\\u00e9\\n", 1, -2.5, [], {}], "nested": {"k": [[1], {"x": "y"}]}, "": 0}'
    assert qvtest.parse_json_to_python(text) == json.loads(text)
    assert qvtest.parse_json_to_python("[]") == []
    assert qvtest.parse_json_to_python("{}") == {}


def test_deep_document_converts(qvtest):
    depth = 127
    value = qvtest.parse_json_to_python("[" * depth + "]" * depth)
    for _ in range(depth - 1):
        (value,) = value
    assert value == []


def test_reader_errors_surface_as_contract_errors(qvtest):
    with pytest.raises(qvtest.ContractError) as info:
        qvtest.parse_json_to_python('{"a": [1,]}')
    assert str(info.value) == "trailing comma at line 1 column 10"
    assert info.value.code == "QV_CONTRACT_INVALID_JSON"


def test_canonical_json_bytes(qvtest):
    assert qvtest.canonical_json('{"b": 1, "a": [true, null, "x"]}') == b'{"a":[true,null,"x"],"b":1}'
    assert qvtest.canonical_json('"\\t\\u0001\\"\u007f\u00e9"') == '"\\t\\u0001\\"\u007f\u00e9"'.encode()
    with pytest.raises(qvtest.ContractError, match=r"^NaN and \+/-Infinity are not permitted in JSON$"):
        qvtest.canonical_json("[1e400]")


DIGEST_TAGS = {
    "report": ("qv-report-v1:", b"quorvalent:validation-report:v1"),
    "result": ("qv-result-v1:", b"quorvalent:validation-result:v1"),
    "findings": ("qv-findings-v1:", b"quorvalent:validation-findings:v1"),
    "metrics": ("qv-metrics-v1:", b"quorvalent:validation-metrics:v1"),
}


@pytest.mark.parametrize("kind", sorted(DIGEST_TAGS))
def test_digest_canonical_json_matches_blake3_package(qvtest, kind):
    blake3 = pytest.importorskip("blake3").blake3
    prefix, tag = DIGEST_TAGS[kind]
    text = '{"n": 1E2, "b": 1, "a": [true, null, "x\\u00e9"]}'
    canonical = '{"a":[true,null,"x\u00e9"],"b":1,"n":100}'.encode()
    got = qvtest.digest_canonical_json(kind, text)
    assert got == prefix + blake3(tag + b"\0" + canonical).hexdigest()
    assert len(got) == len(prefix) + 64
    assert got != prefix + blake3(tag + canonical).hexdigest()


def test_digest_of_refused_value_is_a_receipt_error(qvtest):
    with pytest.raises(qvtest.ReceiptError) as info:
        qvtest.digest_canonical_json("result", '{"a": -1e400}')
    assert str(info.value) == "NaN and +/-Infinity are not permitted in JSON"
    assert info.value.code == "QV_RECEIPT_INVALID"


def random_document(rng, depth=0):
    """A random value and a JSON text of it that Python's json module reads: nested containers, strings with
    escapes and non-ASCII characters on both sides of 14 bytes, numbers in every notation, repeated names."""
    kind = rng.randrange(7 if depth < 6 else 4)
    if kind == 0:
        return rng.choice(["null", "true", "false"])
    if kind == 1:
        return rng.choice(["0", "-0", "7", "-12", "123456789012345", "18446744073709551615", "1.5", "-0.0",
                           "1e3", "2E-7", "12345678901234.5", "9007199254740993"])
    if kind in (2, 3):
        return random_string(rng)
    if kind == 4:
        return "[" + ", ".join(random_document(rng, depth + 1) for _ in range(rng.randrange(6))) + "]"
    members = [(random_string(rng), random_document(rng, depth + 1)) for _ in range(rng.randrange(6))]
    if members and rng.random() < 0.3:
        members.append((members[0][0], random_document(rng, depth + 1)))  # a repeated name
    rng.shuffle(members)
    return "{" + ",\n ".join(f"{name} : {value}" for name, value in members) + "}"


def random_string(rng):
    pieces = ["a", "é", "\\u00e9", "\\ud83d\\ude00", "\\n", "\\\"", "\\/", "€", "z", "\\u0000", "𝄞"]
    return '"' + "".join(rng.choice(pieces) for _ in range(rng.choice([0, 1, 3, 7, 14, 15, 30]))) + '"'


def in_member_order(value):
    """Objects as lists of their (name, value) pairs, so that comparing also compares the members' order."""
    if isinstance(value, dict):
        return [(name, in_member_order(member)) for name, member in value.items()]
    if isinstance(value, list):
        return [in_member_order(item) for item in value]
    return value


def test_random_documents_read_as_python_reads_them(qvtest):
    """Python's json module as the oracle: the last of repeated names kept, members in byte order of their
    UTF-8 names, numbers converted by the rule of test_number_table."""
    import random
    rng = random.Random(75)

    def by_bytes(pairs):
        last = dict(pairs)
        return {name: last[name] for name in sorted(last, key=lambda n: n.encode("utf-8"))}

    for _ in range(400):
        text = random_document(rng)
        expected = json.loads(text, object_pairs_hook=by_bytes, parse_int=expected_number,
                              parse_float=expected_number)
        got = qvtest.parse_json_to_python(text)
        assert in_member_order(got) == in_member_order(expected), text
        again = qvtest.canonical_json(text)
        assert qvtest.canonical_json(again.decode()) == again, text
