import json

import blake3
import pytest

V1 = "quorvalent.contract.v1"
V2 = "quorvalent.contract.v2"


def expected_digest(document, version):
    """The digest computed independently: canonical bytes of a document of strings, booleans and small integers
    (for those, sorted members without whitespace are the canonical form), after the NUL-terminated domain tag."""
    canonical = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    tag = f"quorvalent:contract-source:{version}".encode() + b"\0"
    return f"qv-contract-{version}:" + blake3.blake3(tag + canonical).hexdigest()


DOCUMENTS = [
    {"version": V1},
    {"version": V1, "max_findings": 7, "columns": {"id": {"required": True, "unique": True, "min": 1, "max": "z"},
                                                     "name": {"allowed": ["b", "a"], "pattern": "^x"}}},
    {"version": V2, "status": "draft", "columns": {"é": {"type": "utf8", "not_null": False}},
     "row_rules": [{"name": "r", "compare": {"left": {"column": "a"}, "op": "lt", "right": {"literal": 3}}}]},
]


@pytest.mark.parametrize("document", DOCUMENTS)
def test_contract_source_digest_matches_an_independent_computation(qvtest, document):
    version = "v1" if document["version"] == V1 else "v2"
    assert qvtest.digest_contract_source(json.dumps(document)) == expected_digest(document, version)


def test_digest_ignores_layout_and_number_notation(qvtest):
    base = qvtest.digest_contract_source('{"version": "%s", "columns": {"a": {"min": 1}}, "max_findings": 5}' % V1)
    reordered = '\n{ "max_findings" : 5 ,\t"columns":{"a":{"min":1.0}}, "version":"%s" }\n' % V1
    assert qvtest.digest_contract_source(reordered) == base
    assert len(base) == 79


def test_digest_tells_explicit_defaults_and_versions_apart(qvtest):
    omitted = qvtest.digest_contract_source('{"version": "%s"}' % V1)
    explicit = qvtest.digest_contract_source('{"version": "%s", "max_findings": 100}' % V1)
    assert omitted != explicit
    v2 = qvtest.digest_contract_source('{"version": "%s"}' % V2)
    assert v2.startswith("qv-contract-v2:") and omitted.startswith("qv-contract-v1:")
    assert v2[15:] != omitted[15:]


def test_digest_refuses_a_bound_beyond_the_double_range(qvtest):
    with pytest.raises(qvtest.ContractError, match=r"^NaN and \+/-Infinity are not permitted in JSON$") as info:
        qvtest.digest_contract_source('{"version": "%s", "columns": {"a": {"min": 1e400}}}' % V1)
    assert info.value.code == "QV_CONTRACT_INVALID_JSON"
    assert not hasattr(info.value, "path")
    assert qvtest.digest_contract_source('{"version": "%s", "columns": {"a": {"min": "1e400"}}}' % V1).startswith(
        "qv-contract-v1:")


def test_digest_passes_contract_refusals_on(qvtest):
    with pytest.raises(qvtest.ContractError, match=r"^Unknown contract field `bogus`$") as info:
        qvtest.digest_contract_source('{"version": "%s", "bogus": 1}' % V1)
    assert info.value.code == "QV_CONTRACT_UNKNOWN_FIELD"
    assert info.value.path == "$.bogus"
