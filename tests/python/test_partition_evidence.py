"""Partition evidence from Python: the records' result digests and the manifest's root digest against an
independent computation (canonical JSON rebuilt here, the `blake3` package), the document's member order and its
exact integers, and the refusals that reach Python."""
import json
from decimal import Decimal

import pytest
from blake3 import blake3

SCHEMA = "qv-schema-v1:" + "c" * 64
CONTRACT = "qv-contract-v2:" + "a" * 64
PLAN = "qv-plan-v1:" + "b" * 64
GLOBAL = "qv-result-v1:" + "1" * 64
LIMITS = {"max_memory_bytes": 536870912, "max_temp_bytes": 4294967296, "max_output_records": 100000,
          "max_samples": 100}


def canonical(value):
    """Sorted keys, no spaces, and every integer as the nearest double prints in ECMAScript: below 10**21 its
    shortest round-trip digits padded with zeros (2**64 - 1 prints as 18446744073709552000)."""
    def plain(v):
        if isinstance(v, bool):
            return v
        if isinstance(v, int):
            return int(Decimal(repr(float(v))))
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        if isinstance(v, list):
            return [plain(x) for x in v]
        return v
    return json.dumps(plain(value), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def digest(prefix, domain, value):
    return prefix + blake3(domain.encode() + b"\0" + canonical(value)).hexdigest()


def expected_manifest(records, global_digest, limits):
    partitions = []
    for r in records:
        value = {"index": r["index"], "rows": r["rows"], "fingerprint_version": "v2",
                 "fingerprint_digest": r["fingerprint_digest"], "schema_digest": r["schema_digest"],
                 "contract_source_digest": r["contract_source_digest"],
                 "compiled_plan_digest": r["compiled_plan_digest"]}
        value["result_digest"] = digest("qv-partition-result-v1:", "quorvalent:partition-result:v1", value)
        partitions.append(value)
    root = {"schema": "quorvalent.partition-manifest.v1", "partitions": partitions,
            "global_result_digest": global_digest, "resources": limits}
    return dict(root, root_digest=digest("qv-partition-root-v1:", "quorvalent:partition-manifest:v1", root))


def record(index, rows, seed):
    return {"index": index, "rows": rows, "fingerprint_digest": [(seed * 7 + i) % 256 for i in range(32)],
            "schema_digest": SCHEMA, "contract_source_digest": CONTRACT, "compiled_plan_digest": PLAN}


def build(qvtest, records, global_digest=GLOBAL, limits=LIMITS):
    return qvtest.partition_manifest(json.dumps(records), global_digest, json.dumps(limits))


@pytest.mark.parametrize("records, limits", [
    ([record(0, 3, 1), record(1, 0, 2), record(2, 5, 3)], LIMITS),
    ([record(0, 0, 9)], LIMITS),
    # Above 2**53 the digests see the nearest double while the document keeps the exact integer.
    ([record(0, 2**53 + 1, 4), record(1, 2**64 - 1, 5)],
     {"max_memory_bytes": 2**64 - 1, "max_temp_bytes": 2**53 + 3, "max_output_records": 0, "max_samples": 1}),
])
def test_manifest_digests_match_an_independent_computation(qvtest, records, limits):
    manifest = build(qvtest, records, limits=limits)
    assert manifest == expected_manifest(records, GLOBAL, limits)
    assert list(manifest) == ["global_result_digest", "partitions", "resources", "root_digest", "schema"]
    assert list(manifest["partitions"][0]) == ["compiled_plan_digest", "contract_source_digest", "fingerprint_digest",
                                               "fingerprint_version", "index", "result_digest", "rows",
                                               "schema_digest"]
    assert [p["rows"] for p in manifest["partitions"]] == [r["rows"] for r in records]
    assert manifest["resources"] == limits


def test_rounded_rows_share_a_digest(qvtest):
    # 2**53 and 2**53 + 1 are one double: their records and roots digest alike, the documents differ.
    a = build(qvtest, [record(0, 2**53, 1)])
    b = build(qvtest, [record(0, 2**53 + 1, 1)])
    assert a["root_digest"] == b["root_digest"]
    assert a["partitions"][0]["rows"] != b["partitions"][0]["rows"]


def test_manifest_refusals_reach_python(qvtest):
    with pytest.raises(qvtest.ReceiptError, match="^Partition manifest must contain at least one partition$") as info:
        build(qvtest, [])
    assert info.value.code == "QV_RECEIPT_INVALID"
    with pytest.raises(qvtest.ReceiptError, match="^Partition indices must be contiguous, unique, and logically ordered$"):
        build(qvtest, [record(1, 3, 1)])
    with pytest.raises(qvtest.ReceiptError, match="^Every partition must bind the same schema, contract, and compiled plan$"):
        build(qvtest, [record(0, 3, 1), dict(record(1, 3, 1), compiled_plan_digest="qv-plan-v2:" + "b" * 64)])
