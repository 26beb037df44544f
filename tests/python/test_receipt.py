"""Signing keys, version 1 receipts and their verification, checked against the `cryptography` and `blake3`
packages over bytes rebuilt here."""
import base64
import json

import pytest
from blake3 import blake3
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

RAW = serialization.Encoding.Raw
RAW_PUBLIC = serialization.PublicFormat.Raw


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def canonical(value):
    """Canonical JSON for the plain documents of these tests: sorted ASCII keys, integral floats as integers."""
    def plain(v):
        if isinstance(v, float) and v.is_integer():
            return int(v)
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        if isinstance(v, list):
            return [plain(x) for x in v]
        return v
    return json.dumps(plain(value), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def fixed_key():
    seed = bytes(range(32))
    return seed, b64(seed)


REPORT = {"valid": False, "violation_count": 2, "rows": 10, "findings": [{"rule": "r", "row": 3, "ratio": 0.5}]}


def test_generated_keypair_derives_its_public_key(qv):
    pair = qv.generate_signing_keypair()
    assert list(pair) == ["algorithm", "private_key", "public_key"]
    assert pair["algorithm"] == "Ed25519"
    assert len(pair["private_key"]) == 43 and len(pair["public_key"]) == 43
    derived = Ed25519PrivateKey.from_private_bytes(unb64(pair["private_key"])).public_key().public_bytes(RAW, RAW_PUBLIC)
    assert b64(derived) == pair["public_key"]
    other = qv.generate_signing_keypair()
    assert other["private_key"] != pair["private_key"] and other["public_key"] != pair["public_key"]
    with pytest.raises(TypeError):
        qv.generate_signing_keypair(1)
    assert qv.generate_signing_keypair.__text_signature__ == "()"


def test_receipt_signature_and_hash_match_independent_oracles(qv):
    seed, private_key = fixed_key()
    receipt = qv.sign_quorv_receipt(json.dumps(REPORT, indent=2), private_key)
    assert list(receipt) == ["algorithm", "engine_version", "issued_at_unix_ms", "public_key", "report",
                             "report_hash", "schema", "signature"]
    assert receipt["schema"] == "quorvalent.receipt.v1" and receipt["engine_version"] == "0.7.2"
    assert receipt["report"] == REPORT
    assert receipt["report_hash"] == blake3(canonical(REPORT)).hexdigest()
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key()
    assert receipt["public_key"] == b64(public.public_bytes(RAW, RAW_PUBLIC))
    body = {k: v for k, v in receipt.items() if k != "signature"}
    payload = canonical(body)
    assert payload.startswith(b'{"algorithm":"Ed25519","engine_version":"0.7.2","issued_at_unix_ms":')
    public.verify(unb64(receipt["signature"]), payload)
    with pytest.raises(InvalidSignature):
        public.verify(unb64(receipt["signature"]), payload + b" ")
    # The same signature from the oracle: Ed25519 is deterministic.
    assert b64(Ed25519PrivateKey.from_private_bytes(seed).sign(payload)) == receipt["signature"]
    assert qv.verify_quorv_receipt(json.dumps(receipt, indent=1)) == {
        "report_hash_matches": True, "schema_supported": True, "signature_valid": True, "valid": True}


def test_report_keeps_its_number_texts(qv):
    _, private_key = fixed_key()
    receipt = qv.sign_quorv_receipt('{"b": 1.0, "a": 2, "b": 3.5}', private_key)
    assert receipt["report"] == {"a": 2, "b": 3.5}
    assert type(receipt["report"]["a"]) is int
    same = qv.sign_quorv_receipt('{"a":2,"b":3.5}', private_key)
    assert same["report_hash"] == receipt["report_hash"]
    whole = qv.sign_quorv_receipt('[1.0, 1]', private_key)
    assert whole["report"] == [1.0, 1] and type(whole["report"][0]) is float
    assert whole["report_hash"] == blake3(b"[1,1]").hexdigest()


@pytest.mark.parametrize("report,accepted", [
    ("9007199254740991", True), ("-9007199254740991", True), ("[1.5e300]", True),
    ('{"a": 9007199254740993.0}', True), ("9007199254740992", False), ("-9007199254740992", False),
    ("18446744073709551615", False), ('{"a": [{"b": 123456789012345678901234567890}]}', False),
])
def test_ijson_integer_range(qv, report, accepted):
    _, private_key = fixed_key()
    if accepted:
        assert qv.verify_quorv_receipt(json.dumps(qv.sign_quorv_receipt(report, private_key)))["valid"]
    else:
        with pytest.raises(qv.ReceiptError, match=r"^Receipt integers must be within the I-JSON safe range$") as info:
            qv.sign_quorv_receipt(report, "not even a key")
        assert info.value.code == "QV_RECEIPT_INVALID"


def test_signing_errors(qv):
    _, private_key = fixed_key()
    cases = [
        ("", private_key, qv.ContractError, "EOF while parsing a value at line 1 column 0"),
        ("[1e400]", private_key, qv.ReceiptError, "NaN and +/-Infinity are not permitted in JSON"),
        ("{}", private_key + "=", qv.ReceiptError, "Invalid private key: Invalid padding"),
        ("{}", "A" * 42, qv.ReceiptError, "Invalid private key length"),
        ("{}", private_key[:42] + "B", qv.ReceiptError, "Invalid private key: Invalid last symbol 66, offset 42."),
        ("{}", private_key + "\n", qv.ReceiptError, "Invalid private key: Invalid symbol 10, offset 43."),
        ("{}", "+" + private_key[1:], qv.ReceiptError, "Invalid private key: Invalid symbol 43, offset 0."),
    ]
    for report, key, cls, message in cases:
        with pytest.raises(cls) as info:
            qv.sign_quorv_receipt(report, key)
        assert str(info.value) == message
        assert type(info.value) is cls
    with pytest.raises(TypeError):
        qv.sign_quorv_receipt("{}")
    with pytest.raises(TypeError):
        qv.sign_quorv_receipt(b"{}", private_key)
    assert qv.sign_quorv_receipt(private_key=private_key, report_json="null")["report"] is None


def nested(shape, depth):
    return "[" * depth + "]" * depth if shape == "array" else '{"a":' * depth + "1" + "}" * depth


@pytest.mark.parametrize("shape", ["array", "object"])
def test_report_nesting_limit_counts_the_report_alone(qv, shape):
    _, private_key = fixed_key()
    step = 1 if shape == "array" else 5  # text before each next level: "[" or '{"a":'
    for depth in (126, 127):
        report = nested(shape, depth)
        receipt = qv.sign_quorv_receipt(report, private_key)
        assert receipt["report_hash"] == blake3(report.encode()).hexdigest()
        text = json.dumps(receipt, separators=(",", ":"))
        if depth == 126:
            assert qv.verify_quorv_receipt(text)["valid"]
            continue
        # Verification counts the receipt object as the first level, so the report's deepest level is its 128th.
        start = text.index('"report":') + len('"report":')
        with pytest.raises(qv.ContractError) as info:
            qv.verify_quorv_receipt(text)
        assert str(info.value) == f"recursion limit exceeded at line 1 column {start + step * 126 + 1}"
    with pytest.raises(qv.ContractError) as info:
        qv.sign_quorv_receipt(nested(shape, 128), private_key)
    assert str(info.value) == f"recursion limit exceeded at line 1 column {step * 127 + 1}"


def signed(qv, report=REPORT):
    _, private_key = fixed_key()
    return qv.sign_quorv_receipt(json.dumps(report), private_key)


def flags(qv, receipt):
    result = qv.verify_quorv_receipt(json.dumps(receipt))
    assert list(result) == ["report_hash_matches", "schema_supported", "signature_valid", "valid"]
    assert result["valid"] == (result["report_hash_matches"] and result["schema_supported"]
                               and result["signature_valid"])
    return result["schema_supported"], result["report_hash_matches"], result["signature_valid"]


def test_flag_matrix(qv):
    good = signed(qv)
    other = qv.generate_signing_keypair()
    changes = [
        ("report", {**REPORT, "rows": 11}, (True, False, False)),
        ("engine_version", "0.7.1", (True, True, False)),
        ("issued_at_unix_ms", good["issued_at_unix_ms"] + 1, (True, True, False)),
        ("schema", "quorvalent.receipt.v2", (False, True, False)),
        ("algorithm", "ed25519", (False, True, False)),
        ("report_hash", good["report_hash"].upper(), (True, False, False)),
        ("public_key", other["public_key"], (True, True, False)),
        ("signature", signed(qv, [1])["signature"], (True, True, False)),
        ("note", "an added member is ignored", (True, True, True)),
    ]
    for member, value, expected in changes:
        assert flags(qv, {**good, member: value}) == expected, member
    # A receipt signed by any key is valid under the key it names: integrity, not trust.
    theirs = qv.sign_quorv_receipt("{}", other["private_key"])
    assert flags(qv, theirs) == (True, True, True)


def test_strict_refusals_are_false_flags(qv, vectors):
    good = signed(qv)
    # Small-order public keys: points, so no error, but never a valid signature.
    small = json.loads((vectors / "ed25519" / "small_order_encodings.json").read_text())["encodings"]
    for encoding in (e["encoding"] for e in small if e["canonical"]):
        assert flags(qv, {**good, "public_key": b64(bytes.fromhex(encoding))}) == (True, True, False)
    signature = unb64(good["signature"])
    # S = S + L: the same point equation, refused because S is not below L.
    order = 2**252 + 27742317777372353535851937790883648493
    s = int.from_bytes(signature[32:], "little") + order
    malleable = signature[:32] + s.to_bytes(32, "little")
    assert flags(qv, {**good, "signature": b64(malleable)}) == (True, True, False)
    # R of small order.
    identity_r = bytes([1]) + bytes(31) + signature[32:]
    assert flags(qv, {**good, "signature": b64(identity_r)}) == (True, True, False)


def test_verification_errors(qv):
    good = signed(qv)
    no_point = b64(bytes([2]) + bytes(31))  # y = 2 has no x on the curve
    cases = [
        ({**good, "report": [9007199254740992]}, qv.ReceiptError,
         "Receipt integers must be within the I-JSON safe range"),
        ({**good, "public_key": no_point}, qv.ReceiptError, "Invalid public key: signature error"),
        ({**good, "public_key": good["public_key"] + "="}, qv.ReceiptError, "Invalid public key: Invalid padding"),
        ({**good, "signature": "A" * 85}, qv.ReceiptError, "Invalid signature: Invalid input length: 85"),
        ({**good, "signature": "A" * 84}, qv.ReceiptError, "Invalid signature length"),
    ]
    for receipt, cls, message in cases:
        with pytest.raises(cls) as info:
            qv.verify_quorv_receipt(json.dumps(receipt))
        assert str(info.value) == message and type(info.value) is cls
    text = json.dumps(good, separators=(",", ":"))
    reader_cases = [
        (text + " " + text, f"trailing characters at line 1 column {len(text) + 2}"),
        ('{"signature": "s", "issued_at_unix_ms": -1}',
         "invalid value: integer `-1`, expected u64 at line 1 column 43"),
        ('{"signature": "s", "signature": "t"}', "duplicate field `signature` at line 1 column 30"),
        ('{"signature": "s", "schema": "a", "schema": "b"}', "duplicate field `schema` at line 1 column 42"),
        ('{"signature": 7}', "invalid type: integer `7`, expected a string at line 1 column 15"),
        ('[]', "invalid type: sequence, expected struct SignedReceipt at line 1 column 0"),
        ('{"public_key": "k", "signature": "s", "report": null}', "missing field `schema` at line 1 column 53"),
        ('{"schema": "s", "signature": "s", "report": null}', "missing field `algorithm` at line 1 column 49"),
    ]
    for receipt_text, message in reader_cases:
        with pytest.raises(qv.ContractError) as info:
            qv.verify_quorv_receipt(receipt_text)
        assert str(info.value) == message and info.value.code == "QV_CONTRACT_INVALID_JSON"
    # A version 2 receipt keeps its body under `unsigned`.
    v2 = json.dumps({"schema": "quorvalent.receipt.v2", "unsigned": {}, "signature": good["signature"]})
    with pytest.raises(qv.ContractError, match=r"^missing field `algorithm` at line 1 column \d+$"):
        qv.verify_quorv_receipt(v2)
    assert flags(qv, {**good, "report": None}) == (True, False, False)
    with pytest.raises(TypeError):
        qv.verify_quorv_receipt(good)
