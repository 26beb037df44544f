"""Version 2 receipts over evidence documents and the verifier of either receipt version: the signed message and
the evidence hash rebuilt here (canonical JSON with ECMAScript numbers, the `blake3` package) and the signature
checked with the `cryptography` package; the flag matrix, the unsupported documents, the reader refusals and the
order of the checks."""
import copy
import json
from decimal import Decimal

import pytest
from blake3 import blake3
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from test_check import COLUMNS, contract, two_batches
from test_receipt import RAW, RAW_PUBLIC, b64, fixed_key, unb64

FLAGS = ["legacy", "report_hash_matches", "schema_supported", "signature_valid", "signer_trusted", "valid"]
ALL_FALSE = dict.fromkeys(FLAGS, False)
TWO_POW_64_MINUS_1 = 2**64 - 1


def canonical(value):
    """Canonical JSON: sorted ASCII keys, every number as the ECMAScript text of the nearest double."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, int):
        text = format(Decimal(repr(float(value))), "f")
        return text[:-2] if text.endswith(".0") else text
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    assert isinstance(value, dict)
    return "{" + ",".join(json.dumps(k) + ":" + canonical(v) for k, v in sorted(value.items())) + "}"


def evidence_hash(evidence):
    return list(blake3(b"quorvalent:evidence:v2\0" + canonical(evidence).encode()).digest())


def message(unsigned):
    return b"quorvalent:receipt:v2\0" + canonical(unsigned).encode()


@pytest.fixture(scope="module")
def evidence(qv):
    return qv.check_with_evidence_arrow(two_batches(), contract(columns=COLUMNS))["evidence"]


@pytest.fixture(scope="module")
def signed(qv, evidence):
    return qv.sign_evidence_receipt(json.dumps(evidence), fixed_key()[1])


def public_key_of(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key()


def verify(qv, receipt, key=None):
    text = receipt if isinstance(receipt, str) else json.dumps(receipt)
    return qv.verify_quorv_receipt_any(text, expected_public_key=key)


def test_signed_evidence_receipt_against_independent_oracles(qv, evidence, signed):
    seed, _ = fixed_key()
    assert list(signed) == ["schema", "signature", "unsigned"] and signed["schema"] == "quorvalent.receipt.v2"
    unsigned = signed["unsigned"]
    assert list(unsigned) == ["algorithm", "engine_version", "evidence", "evidence_hash", "issued_at_unix_ms",
                              "public_key", "schema"]
    assert unsigned["algorithm"] == "Ed25519" and unsigned["engine_version"] == "0.7.2"
    assert unsigned["schema"] == "quorvalent.receipt.v2" and isinstance(unsigned["issued_at_unix_ms"], int)
    assert unsigned["evidence"] == evidence
    assert unsigned["evidence_hash"] == evidence_hash(evidence)
    public = public_key_of(seed)
    assert unsigned["public_key"] == b64(public.public_bytes(RAW, RAW_PUBLIC))
    rebuilt = message(unsigned)
    assert rebuilt.startswith(b'quorvalent:receipt:v2\0{"algorithm":') and rebuilt.endswith(b'"schema":"quorvalent.receipt.v2"}')
    public.verify(unb64(signed["signature"]), rebuilt)

    assert verify(qv, signed, unsigned["public_key"]) == {**dict.fromkeys(FLAGS, True), "legacy": False}
    untrusted = {**dict.fromkeys(FLAGS, True), "legacy": False, "signer_trusted": False, "valid": False}
    assert qv.verify_quorv_receipt_any(json.dumps(signed)) == untrusted
    assert verify(qv, signed, None) == untrusted
    assert verify(qv, signed, qv.generate_signing_keypair()["public_key"]) == untrusted


def test_generated_keypair_signs_and_array_form_comes_back_as_object(qv, evidence):
    pair = qv.generate_signing_keypair()
    order = ["schema", "dataset", "contract_source_digest", "compiled_plan_digest", "schema_digest", "engine",
             "execution", "result"]
    as_array = [evidence[name] for name in order]
    receipt = qv.sign_evidence_receipt(evidence_json=" " + json.dumps(as_array) + "\n", private_key=pair["private_key"])
    assert receipt["unsigned"]["evidence"] == evidence
    assert receipt["unsigned"]["evidence_hash"] == evidence_hash(evidence)
    assert receipt["unsigned"]["public_key"] == pair["public_key"]
    assert verify(qv, receipt, pair["public_key"])["valid"] is True


def test_counts_beyond_two_pow_53_are_exact_in_the_document_and_doubles_in_the_message(qv, evidence):
    seed, private_key = fixed_key()
    big = copy.deepcopy(evidence)
    big["dataset"]["rows"] = TWO_POW_64_MINUS_1
    receipt = qv.sign_evidence_receipt(json.dumps(big), private_key)
    unsigned = receipt["unsigned"]
    assert unsigned["evidence"]["dataset"]["rows"] == TWO_POW_64_MINUS_1
    assert b'"rows":18446744073709552000' in message(unsigned)
    assert unsigned["evidence_hash"] == evidence_hash(big)
    public_key_of(seed).verify(unb64(receipt["signature"]), message(unsigned))
    # The signature binds the double only: a neighbouring count that rounds to it verifies alike.
    near = copy.deepcopy(receipt)
    near["unsigned"]["evidence"]["dataset"]["rows"] = TWO_POW_64_MINUS_1 - 1
    flags = verify(qv, near, unsigned["public_key"])
    assert flags["signature_valid"] and flags["report_hash_matches"]


def test_signing_refusals_in_their_order(qv, evidence):
    _, private_key = fixed_key()
    v1_fingerprint = copy.deepcopy(evidence)
    v1_fingerprint["dataset"]["fingerprint_version"] = "v1"
    undeclared = {**evidence, "note": 1}
    cases = [
        (json.dumps(v1_fingerprint), private_key, qv.ReceiptError, r"^V2 evidence requires the V2 dataset fingerprint$"),
        (json.dumps(v1_fingerprint), "abc", qv.ReceiptError, r"^Invalid private key length$"),
        (json.dumps(v1_fingerprint), "!" * 43, qv.ReceiptError, r"^Invalid private key: "),
        (json.dumps(undeclared), "short", qv.ContractError, r"^unknown field `note`, expected one of .* at line 1 column \d+$"),
        (json.dumps(evidence) + " {}", "short", qv.ContractError, r"^trailing characters at line 1 column \d+$"),
        ("[]", private_key, qv.ContractError, r"^invalid length 0, expected struct EvidenceV2 with 8 elements at line 1 column \d+$"),
    ]
    for evidence_json, key, cls, pattern in cases:
        with pytest.raises(cls, match=pattern) as info:
            qv.sign_evidence_receipt(evidence_json, key)
        assert info.value.code == ("QV_RECEIPT_INVALID" if cls is qv.ReceiptError else "QV_CONTRACT_INVALID_JSON")
    for bad in [(b"{}", private_key), (json.dumps(evidence), None), (json.dumps(evidence),)]:
        with pytest.raises(TypeError):
            qv.sign_evidence_receipt(*bad)
    assert qv.sign_evidence_receipt.__text_signature__ == "(evidence_json, private_key)"


def altered(receipt, path, value):
    out = copy.deepcopy(receipt)
    target = out
    for name in path[:-1]:
        target = target[name]
    target[path[-1]] = value(target[path[-1]]) if callable(value) else value
    return out


def test_flag_matrix_of_version_2(qv, evidence, signed):
    key = signed["unsigned"]["public_key"]
    other = qv.generate_signing_keypair()["public_key"]
    rows_changed = altered(signed, ["unsigned", "evidence", "dataset", "rows"], lambda r: r + 1)
    rehashed = altered(rows_changed, ["unsigned", "evidence_hash"], evidence_hash(rows_changed["unsigned"]["evidence"]))
    ok = dict(report_hash_matches=True, schema_supported=True, signature_valid=True)
    cases = [
        (rows_changed, key, dict(ok, report_hash_matches=False, signature_valid=False)),
        (rehashed, key, dict(ok, signature_valid=False)),
        (altered(signed, ["unsigned", "evidence", "execution", "operation"], "scan"), key,
         dict(ok, schema_supported=False, report_hash_matches=False, signature_valid=False)),
        (altered(signed, ["unsigned", "algorithm"], "ed25519"), key, dict(ok, schema_supported=False, signature_valid=False)),
        (altered(signed, ["unsigned", "engine_version"], "0.7.3"), key, dict(ok, signature_valid=False)),
        (altered(signed, ["unsigned", "issued_at_unix_ms"], lambda t: t + 1), key, dict(ok, signature_valid=False)),
        (altered(signed, ["unsigned", "evidence_hash"], [0] * 32), key, dict(ok, report_hash_matches=False, signature_valid=False)),
        (altered(signed, ["signature"], b64(bytes(64))), key, dict(ok, signature_valid=False)),
        (altered(signed, ["unsigned", "public_key"], other), other, dict(ok, signature_valid=False)),
        (altered(signed, ["unsigned", "public_key"], other), key, dict(ok, signature_valid=False)),
    ]
    for receipt, expected_key, flags in cases:
        trusted = receipt["unsigned"]["public_key"] == expected_key
        expected = {**ALL_FALSE, **flags, "signer_trusted": trusted}
        expected["valid"] = all(expected[f] for f in ["report_hash_matches", "schema_supported", "signature_valid", "signer_trusted"])
        assert verify(qv, receipt, expected_key) == expected, receipt
    # The one-member object form of the inner tag reads as the tag itself.
    assert verify(qv, altered(signed, ["unsigned", "schema"], {"quorvalent.receipt.v2": None}), key)["valid"] is True


def test_legacy_receipts_through_the_either_version_verifier(qv):
    pair = qv.generate_signing_keypair()
    receipt = qv.sign_quorv_receipt(json.dumps({"valid": True, "rows": 3}), pair["private_key"])
    assert verify(qv, receipt, pair["public_key"]) == {**dict.fromkeys(FLAGS, True)}
    assert verify(qv, receipt) == {**dict.fromkeys(FLAGS, True), "signer_trusted": False, "valid": False}
    assert verify(qv, {**receipt, "note": 1}, pair["public_key"])["valid"] is True
    text = json.dumps(receipt)
    duplicated = text[:-1] + ', "algorithm": "Ed25519"}'
    with pytest.raises(qv.ContractError, match=r"^duplicate field `algorithm` at line 1 column \d+$"):
        qv.verify_quorv_receipt_any(duplicated, pair["public_key"])
    with pytest.raises(qv.ContractError, match=r"^missing field `report`$"):
        verify(qv, {k: v for k, v in receipt.items() if k != "report"})


def text_with_repeat(document, path, name, first_value):
    """`document` as JSON text in which the object at `path` holds `name` twice: first with `first_value`, then
    with its own value; and the column just after the second `name`, where a refusal is placed."""
    parts, where = [], []

    def write(value, at):
        if isinstance(value, dict):
            items = [(name, first_value)] + list(value.items()) if at == path else list(value.items())
            parts.append("{")
            for i, (key, member) in enumerate(items):
                parts.append(", " if i else "")
                parts.append(json.dumps(key))
                if at == path and i > 0 and key == name:
                    where.append(sum(map(len, parts)))
                parts.append(": ")
                write(member, at + [key])
            parts.append("}")
        elif isinstance(value, list):
            parts.append("[")
            for i, element in enumerate(value):
                parts.append(", " if i else "")
                write(element, at + [i])
            parts.append("]")
        else:
            parts.append(json.dumps(value))

    write(document, [])
    assert len(where) == 1
    return "".join(parts), where[0]


def test_a_signed_document_has_one_reading(qv, signed):
    """A receipt text that repeats a member anywhere is refused by both verifiers: a reader keeping the first copy
    would otherwise see content that was never signed."""
    key = signed["unsigned"]["public_key"]
    assert signed["unsigned"]["evidence"]["result"]["valid"] is False
    forged = copy.deepcopy(signed["unsigned"])
    forged["evidence"]["result"].update(valid=True, violation_count=0)
    pair = qv.generate_signing_keypair()
    legacy = qv.sign_quorv_receipt(json.dumps({"valid": False, "findings": [{"rule": "r", "row": 3}]}),
                                   pair["private_key"])
    assert qv.verify_quorv_receipt(json.dumps(legacy))["valid"] is True
    cases = [  # receipt, the object's path, the repeated name, its first value, whether it is a version 1 receipt
        (signed, [], "unsigned", forged, False),
        (signed, ["unsigned", "evidence", "result"], "valid", True, False),
        (signed, ["unsigned", "evidence", "dataset"], "rows", 0, False),
        (signed, [], "schema", "quorvalent.receipt.v2", False),
        (legacy, ["report"], "valid", True, True),
        (legacy, ["report", "findings", 0], "row", 0, True),
        (legacy, [], "algorithm", "Ed25519", True),
        ({**legacy, "note": {"a": 1}}, [], "note", None, True),
        ({**legacy, "note": {"a": 1}}, ["note"], "a", 2, True),
    ]
    for receipt, path, name, first_value, is_legacy in cases:
        text, column = text_with_repeat(receipt, path, name, first_value)
        expected = f"duplicate field `{name}` at line 1 column {column}"
        verifiers = [lambda t: qv.verify_quorv_receipt_any(t, key)]
        if is_legacy:
            verifiers.append(qv.verify_quorv_receipt)
        for verifier in verifiers:
            with pytest.raises(qv.ContractError) as info:
                verifier(text)
            assert str(info.value) == expected and info.value.code == "QV_CONTRACT_INVALID_JSON", (path, name)
    # Other documents keep the last of a repeated member: a report handed to the signer, for one.
    receipt = qv.sign_quorv_receipt('{"valid": true, "valid": false}', pair["private_key"])
    assert receipt["report"] == {"valid": False}
    assert verify(qv, receipt, pair["public_key"])["valid"] is True


@pytest.mark.parametrize("text", [
    "[]", "{}", "null", '"quorvalent.receipt.v2"', '{"schema": 2}', '{"schema": "quorvalent.evidence.v2"}',
    '{"schema": {"quorvalent.receipt.v2": null}}', '{"schema": "quorvalent.receipt.v2 "}',
])
def test_unsupported_documents_give_six_false_flags(qv, text):
    assert qv.verify_quorv_receipt_any(text) == ALL_FALSE
    with pytest.raises(qv.ReceiptError, match=r"^Invalid public key length$"):
        qv.verify_quorv_receipt_any(text, "")
    with pytest.raises(qv.ReceiptError, match=r"^Invalid public key: "):
        qv.verify_quorv_receipt_any(text, "!" * 43)


def test_verification_errors(qv, signed):
    key = signed["unsigned"]["public_key"]
    reading = [
        ({**signed, "note": 1}, r"^unknown field `note`, expected one of `schema`, `unsigned`, `signature`$"),
        (altered(signed, ["unsigned", "schema"], "quorvalent.receipt.v1"),
         r"^unknown variant `quorvalent.receipt.v1`, expected `quorvalent.receipt.v2`$"),
        (altered(signed, ["signature"], 5), r"^invalid type: .*, expected a string$"),
        (altered(signed, ["unsigned"], ["quorvalent.receipt.v2", "Ed25519"]), r"^invalid length 2, expected struct UnsignedReceiptV2 with 7 elements$"),
        (altered(signed, ["unsigned", "evidence", "engine", "extra"], 1), r"^unknown field `extra`, expected `name` or `version`$"),
        ({k: v for k, v in signed.items() if k != "signature"}, r"^missing field `signature`$"),
    ]
    for receipt, pattern in reading:
        with pytest.raises(qv.ContractError, match=pattern) as info:
            verify(qv, receipt, key)
        assert info.value.code == "QV_CONTRACT_INVALID_JSON"
    keys = [
        (altered(signed, ["unsigned", "public_key"], "abc"), r"^Invalid public key length$"),
        (altered(signed, ["signature"], "abc"), r"^Invalid signature length$"),
    ]
    for receipt, pattern in keys:
        with pytest.raises(qv.ReceiptError, match=pattern):
            verify(qv, receipt, key)
    with pytest.raises(qv.ContractError, match=r"^trailing characters at line 1 column \d+$"):
        qv.verify_quorv_receipt_any(json.dumps(signed) + " 1")
    for bad in [(), (b"{}",), ("{}", ["k"]), ("{}", b"k")]:
        with pytest.raises(TypeError):
            qv.verify_quorv_receipt_any(*bad)
    assert qv.verify_quorv_receipt_any.__text_signature__ == "(receipt_json, expected_public_key=None)"
