"""Partition evidence from Python: the records' result digests and the manifest's root digest against an
independent computation (canonical JSON rebuilt here, the `blake3` package), the document's member order and its
exact integers, and the refusals that reach Python; then check_partitions_with_evidence_arrow, its manifest
rebuilt from each partition's own V2 fingerprint and its report against check_partitions_arrow."""
import json
from decimal import Decimal

import pyarrow as pa
import pytest
from blake3 import blake3

from test_contract import expected_digest
from test_evidence import CountingProducer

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


# --- check_partitions_with_evidence_arrow ---------------------------------------------------------------------

V2 = "quorvalent.contract.v2"
TWO = pa.schema([("id", pa.int64()), ("score", pa.float64())])
# Not row-local (a unique column and a dataset total): check_partitions_arrow chains these partitions too.
WHOLE = json.dumps({"version": V2, "columns": {"id": {"unique": True, "min": 1}, "score": {"max": 2}},
                    "dataset_rules": {"sum": [{"name": "s", "column": "score", "max": 100}]}})
ROW_LOCAL = json.dumps({"version": V2, "columns": {"id": {"min": 1}, "score": {"max": 2}}})


def part(ids, scores, chunk=2):
    table = pa.table([pa.array(ids, pa.int64()), pa.array(scores, pa.float64())], schema=TWO)
    return pa.Table.from_batches(table.to_batches(max_chunksize=chunk), schema=TWO)


def three_empty_five():
    """Partitions of 3, 0 and 5 rows; id 0 (under the minimum) at local row 0 of the third."""
    return [part([1, 2, 3], [0.5, 1.0, 1.5]), part([], []), part([0, 5, 6, 7, 8], [0.1, 0.2, 0.3, 0.4, 0.5])]


def v2_bytes(qv, table):
    text = qv.fingerprint_arrow(table, "v2")
    assert text.startswith("qv-fp-v2:")
    return list(bytes.fromhex(text[len("qv-fp-v2:"):]))


def expected_run_manifest(qv, parts, report, contract_json):
    """The manifest rebuilt from each partition's own V2 fingerprint, the contract text and the report's verdict."""
    contract_digest = expected_digest(json.loads(contract_json), "v2")
    records = [{"index": i, "rows": p.num_rows, "fingerprint_digest": v2_bytes(qv, p),
                "schema_digest": report["schema_digest"], "contract_source_digest": contract_digest,
                "compiled_plan_digest": report["compiled_plan_digest"]} for i, p in enumerate(parts)]
    result = {k: report[k] for k in ("valid", "violation_count", "truncated")}
    result["output_records"] = len(report["findings"])
    return expected_manifest(records, digest("qv-result-v1:", "quorvalent:validation-result:v1", result),
                             report["resources"])


@pytest.mark.parametrize("contract_json", [WHOLE, ROW_LOCAL], ids=["whole_dataset", "row_local"])
def test_partitions_with_evidence_against_independent_digests(qv, contract_json):
    parts = three_empty_five()
    producers = [CountingProducer(p) for p in parts]
    out = qv.check_partitions_with_evidence_arrow(producers, contract_json, max_samples=7)
    assert list(out) == ["manifest", "report"]
    assert [p.pulled for p in producers] == [len(p.to_batches()) for p in parts]  # the data is read once
    report, manifest = out["report"], out["manifest"]
    assert report["rows"] == 8 and [f["row"] for f in report["findings"]] == [3]
    assert [(r["index"], r["rows"]) for r in manifest["partitions"]] == [(0, 3), (1, 0), (2, 5)]
    assert manifest == expected_run_manifest(qv, parts, report, contract_json)
    assert manifest["resources"]["max_samples"] == 7
    # The empty partition carries the fingerprint of an empty stream of the compiled schema.
    assert manifest["partitions"][1]["fingerprint_digest"] == v2_bytes(qv, TWO.empty_table())
    # One chained run whatever the plan: a row-local plan gets the report of one run over the concatenation.
    whole = pa.Table.from_batches([b for p in parts for b in p.to_batches()], schema=TWO)
    assert report == qv.check_arrow(whole, contract_json, max_samples=7)
    if contract_json == WHOLE:
        assert report == qv.check_partitions_arrow(three_empty_five(), contract_json, max_samples=7)
    for threads in (1, 8):
        again = qv.check_partitions_with_evidence_arrow(three_empty_five(), contract_json, max_samples=7,
                                                        threads=threads)
        assert again == out


def test_single_partition_equals_check_partitions(qv):
    table = part([4, 4, 9], [1.0, 2.5, 0.0])
    out = qv.check_partitions_with_evidence_arrow([table], WHOLE)
    assert out["report"] == qv.check_partitions_arrow([table], WHOLE)
    assert out["report"]["violation_count"] == 2  # the duplicate 4 and the score 2.5
    assert [r["index"] for r in out["manifest"]["partitions"]] == [0]
    assert out["manifest"] == expected_run_manifest(qv, [table], out["report"], WHOLE)


def test_partitions_with_evidence_refusals(qv):
    with pytest.raises(qv.ContractError, match="^threads must be at least 1$"):
        qv.check_partitions_with_evidence_arrow(three_empty_five(), WHOLE, threads=0)
    with pytest.raises(qv.ContractError) as info:
        qv.check_partitions_with_evidence_arrow(three_empty_five(), "{", threads=0)
    assert "threads" not in str(info.value)
    with pytest.raises(qv.ContractError, match="^At least one partition is required$"):
        qv.check_partitions_with_evidence_arrow([], WHOLE)
    other = pa.table({"id": pa.array([1], pa.int32()), "score": [1.0]})
    later = CountingProducer(other)
    with pytest.raises(qv.SchemaError, match="^Schemas differ; partition schema differs from the schema used to "
                                             "compile the contract$"):
        qv.check_partitions_with_evidence_arrow([three_empty_five()[0], later], WHOLE)
    assert later.pulled == 0
    # The chained run hands the bound datasets to the reference scan, which names the unused ones (the
    # worker-thread strategy of check_partitions_arrow has a message of its own).
    with pytest.raises(qv.ContractError, match=r"^No reference rule uses the bound dataset\(s\): spare$"):
        qv.check_partitions_with_evidence_arrow(three_empty_five(), ROW_LOCAL, references=[("spare", part([1], [1.0]))])


def test_type_without_v2_encoding_is_refused_before_any_batch(qv):
    table = pa.table({"id": pa.array([1, 2], pa.int64()), "h": pa.array([1.0, 2.0], pa.float16())})
    producer = CountingProducer(table)
    with pytest.raises(qv.QuorValentError) as info:
        qv.check_partitions_with_evidence_arrow([producer], json.dumps({"version": V2, "columns": {"id": {"min": 0}}}))
    assert producer.pulled == 0
    with pytest.raises(type(info.value)) as direct:
        qv.fingerprint_arrow(table, "v2")
    assert str(info.value) == str(direct.value) and "Float16" in str(info.value)

