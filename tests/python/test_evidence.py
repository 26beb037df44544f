"""check_with_evidence_arrow and assemble_evidence_unchecked_arrow from Python: the evidence against an independent
computation of every digest (canonical JSON rebuilt here, the `blake3` package), the report and fingerprint
against check_arrow and fingerprint_arrow, the round trip through a report text, the refusal table of supplied
reports, the order in which contract, stream and report faults surface, and the strict evidence reader."""
import json

import pyarrow as pa
import pytest
from blake3 import blake3

from test_check import COLUMNS, contract, two_batches
from test_contract import expected_digest
from test_receipt import canonical

V1 = "quorvalent.contract.v1"
CONTRACT = contract(columns=COLUMNS)


class CountingProducer:
    """An `__arrow_c_stream__` producer that counts the batches the consumer pulls."""

    def __init__(self, table):
        self.table = table
        self.pulled = 0

    def __arrow_c_stream__(self, requested_schema=None):
        def batches():
            for batch in self.table.to_batches():
                self.pulled += 1
                yield batch
        return pa.RecordBatchReader.from_batches(self.table.schema, batches()).__arrow_c_stream__(requested_schema)


def digest(prefix, domain, value):
    return prefix + blake3(domain.encode() + b"\0" + canonical(value)).hexdigest()


def expected_evidence(qv, report, table, contract_json):
    """The evidence rebuilt from the report, the data and the contract with nothing of the engine's but the
    fingerprint bytes and the plan digests the report states."""
    document = json.loads(contract_json)
    version = "v1" if document["version"] == V1 else "v2"
    result = {k: report[k] for k in ("valid", "violation_count", "truncated")}
    result["output_records"] = len(report["findings"])
    fingerprint = bytes.fromhex(fingerprint_hex(qv, table))
    return {
        "compiled_plan_digest": report["compiled_plan_digest"],
        "contract_source_digest": expected_digest(document, version),
        "dataset": {"fingerprint_digest": list(fingerprint), "fingerprint_version": "v2", "rows": table.num_rows},
        "engine": {"name": "quorvalent", "version": "0.7.2"},
        "execution": {"operation": "check", "resources": report["resources"]},
        "result": {
            "findings_digest": digest("qv-findings-v1:", "quorvalent:validation-findings:v1", report["findings"]),
            "metrics_digest": digest("qv-metrics-v1:", "quorvalent:validation-metrics:v1", report["metrics"]),
            "output_records": len(report["findings"]),
            "report_digest": digest("qv-report-v1:", "quorvalent:validation-report:v1", report),
            "result_digest": digest("qv-result-v1:", "quorvalent:validation-result:v1", result),
            "truncated": report["truncated"], "valid": report["valid"],
            "violation_count": report["violation_count"],
        },
        "schema": "quorvalent.evidence.v2",
        "schema_digest": report["schema_digest"],
    }


def fingerprint_hex(qv, table):
    text = qv.fingerprint_arrow(table, "v2")
    assert text.startswith("qv-fp-v2:")
    return text[len("qv-fp-v2:"):]


def test_check_with_evidence_reads_once_and_matches_check_arrow(qv):
    table = two_batches()
    producer = CountingProducer(table)
    result = qv.check_with_evidence_arrow(producer, CONTRACT, max_samples=5)
    assert list(result) == ["evidence", "report"]
    assert producer.pulled == len(table.to_batches())
    report, evidence = result["report"], result["evidence"]
    assert report == qv.check_arrow(table, CONTRACT, max_samples=5)
    assert report["contract_source_digest"] == evidence["contract_source_digest"]
    assert evidence == expected_evidence(qv, report, table, CONTRACT)
    # More violations than samples: the evidence says truncated and counts the retained findings.
    assert evidence["result"]["truncated"] is True and evidence["result"]["output_records"] == 5
    assert evidence["result"]["violation_count"] == 8 and evidence["execution"]["resources"]["max_samples"] == 5


@pytest.mark.parametrize("contract_json,prefix", [
    (contract(version=V1, columns={"id": {"required": True}}), "qv-contract-v1:"),
    (contract(columns={"id": {"not_null": False}}), "qv-contract-v2:"),
])
def test_clean_run_and_contract_versions(qv, contract_json, prefix):
    table = two_batches().slice(0, 3)
    result = qv.check_with_evidence_arrow(table, contract_json)
    evidence = result["evidence"]
    assert evidence["contract_source_digest"].startswith(prefix)
    assert evidence["result"]["valid"] is True and evidence["result"]["violation_count"] == 0
    assert evidence["result"]["output_records"] == 0 and evidence["result"]["truncated"] is False
    assert evidence == expected_evidence(qv, result["report"], table, contract_json)


def test_threads_refusal_comes_after_the_contract_and_before_the_data(qv):
    producer = CountingProducer(two_batches())
    with pytest.raises(qv.ContractError) as info:
        qv.check_with_evidence_arrow(producer, "{", threads=0)
    assert "threads" not in str(info.value)
    with pytest.raises(qv.ContractError, match="^threads must be at least 1$"):
        qv.check_with_evidence_arrow(producer, CONTRACT, threads=0)
    assert producer.pulled == 0


def test_assemble_round_trip(qv):
    table = two_batches()
    result = qv.check_with_evidence_arrow(table, CONTRACT, max_samples=5)
    report, evidence = result["report"], result["evidence"]
    assert qv.assemble_evidence_unchecked_arrow(table, CONTRACT, json.dumps(report)) == evidence
    # Member order, indentation and a contract that differs only in layout change nothing.
    respelled = json.dumps(dict(reversed(list(report.items()))), indent=3)
    relaid = json.dumps(json.loads(CONTRACT), indent=1, sort_keys=True)
    assert qv.assemble_evidence_unchecked_arrow(table, relaid, respelled) == evidence
    # An edited finding message: new findings and report digests, the same result digest.
    edited = json.loads(json.dumps(report))
    edited["findings"][0]["message"] = "something else"
    other = qv.assemble_evidence_unchecked_arrow(table, CONTRACT, json.dumps(edited))
    assert other["result"]["result_digest"] == evidence["result"]["result_digest"]
    assert other["result"]["findings_digest"] != evidence["result"]["findings_digest"]
    assert other["result"]["report_digest"] != evidence["result"]["report_digest"]
    assert other == expected_evidence(qv, edited, table, CONTRACT)


def _set(path, value):
    def apply(report):
        target = report
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return apply


def _drop(name):
    return lambda report: report.pop(name)


def _clean(report):
    report.update(valid=False, violation_count=0, truncated=False, findings=[])


LIMIT_NAMES = "one of `max_memory_bytes`, `max_temp_bytes`, `max_output_records`, `max_samples`"
REFUSALS = [
    ("rows claimed", _set(["rows"], 10), "ReceiptError", "Evidence data has 8 rows but the validation report claims 10"),
    ("rows float", _set(["rows"], 8.0), "ReceiptError", "Validation report field `rows` must be an unsigned integer"),
    ("rows text", _set(["rows"], "8"), "ReceiptError", "Validation report field `rows` must be an unsigned integer"),
    ("no resources", _drop("resources"), "ReceiptError", "Validation report is missing `resources`"),
    ("extra limit", _set(["resources", "threads"], 1), "ContractError", "unknown field `threads`, expected " + LIMIT_NAMES),
    ("missing limit", lambda r: r["resources"].pop("max_samples"), "ContractError", "missing field `max_samples`"),
    ("limit float", _set(["resources", "max_temp_bytes"], 1.5), "ContractError", "invalid number"),
    ("no contract digest", _drop("contract_source_digest"), "ReceiptError",
     "Validation report field `contract_source_digest` must be a digest string"),
    ("plan digest", _set(["compiled_plan_digest"], "qv-plan-v2:" + "0" * 64), "ReceiptError",
     "Validation report `compiled_plan_digest` digest does not match the supplied data contract"),
    ("schema digest type", _set(["schema_digest"], 5), "ReceiptError",
     "Validation report field `schema_digest` must be a digest string"),
    ("valid text", _set(["valid"], "false"), "ReceiptError", "Validation report field `valid` must be a boolean"),
    ("negative count", _set(["violation_count"], -1), "ReceiptError",
     "Validation report field `violation_count` must be an unsigned integer"),
    ("no truncated", _drop("truncated"), "ReceiptError", "Validation report field `truncated` must be a boolean"),
    ("no findings", _drop("findings"), "ReceiptError", "Validation report is missing `findings`"),
    ("findings object", _set(["findings"], {}), "ReceiptError", "Validation report is missing `findings`"),
    ("no metrics", _drop("metrics"), "ReceiptError", "Validation report is missing `metrics`"),
    ("invalid but clean", _clean, "ReceiptError", "Evidence validity must equal a zero violation count"),
    ("samples below records", _set(["resources", "max_samples"], 3), "ReceiptError",
     "Evidence output records exceed the configured sample limit"),
    ("more records than violations", _set(["violation_count"], 4), "ReceiptError",
     "Evidence output records exceed the violation count"),
]


@pytest.mark.parametrize("name,mutate,error,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_assemble_refusals(qv, name, mutate, error, message):
    table = two_batches()
    report = qv.check_arrow(table, CONTRACT)
    mutate(report)
    with pytest.raises(getattr(qv, error)) as info:
        qv.assemble_evidence_unchecked_arrow(table, CONTRACT, json.dumps(report))
    assert str(info.value) == message
    assert info.value.code == ("QV_RECEIPT_INVALID" if error == "ReceiptError" else "QV_CONTRACT_INVALID_JSON")


def test_assemble_refuses_reports_of_other_contracts_and_shapes(qv):
    table = two_batches()
    report = json.dumps(qv.check_arrow(table, CONTRACT))
    changed = json.loads(CONTRACT)
    changed["columns"]["id"]["max"] = 8
    with pytest.raises(qv.ReceiptError, match="^Validation report `contract_source_digest` digest does not match"):
        qv.assemble_evidence_unchecked_arrow(table, json.dumps(changed), report)
    # The benchmark report has no contract-source digest.
    bench = json.dumps(qv.benchmark_check_arrow(table, CONTRACT)["report"])
    with pytest.raises(qv.ReceiptError, match="^Validation report field `contract_source_digest` must be a digest"):
        qv.assemble_evidence_unchecked_arrow(table, CONTRACT, bench)
    with pytest.raises(qv.ReceiptError, match="^Validation report field `rows` must be an unsigned integer$"):
        qv.assemble_evidence_unchecked_arrow(table, CONTRACT, "[1, 2]")
    with pytest.raises(TypeError):
        qv.assemble_evidence_unchecked_arrow(table, CONTRACT)


def test_assemble_fault_order(qv):
    table = two_batches()
    # A faulty contract is reported before the stream is read, a faulty report only after it.
    producer = CountingProducer(table)
    with pytest.raises(qv.ContractError) as info:
        qv.assemble_evidence_unchecked_arrow(producer, "{", "{")
    assert producer.pulled == 0 and "at line 1 column 1" in str(info.value)
    producer = CountingProducer(table)
    with pytest.raises(qv.ContractError, match="^EOF while parsing an object at line 1 column 2$"):
        qv.assemble_evidence_unchecked_arrow(producer, CONTRACT, "{ ")
    assert producer.pulled == len(table.to_batches())


def test_evidence_reads_back_in_both_forms(qv, qvtest):
    table = two_batches()
    evidence = qv.check_with_evidence_arrow(table, CONTRACT)["evidence"]
    expected_hash = blake3(b"quorvalent:evidence:v2\0" + canonical(evidence)).digest()
    texts = [json.dumps(evidence), json.dumps(dict(reversed(list(evidence.items()))), indent=2)]
    for text in texts:
        for form in ("text", "value"):
            document, digest_bytes = qvtest.read_evidence(text, form)
            assert document == evidence and digest_bytes == expected_hash
    doubled = json.dumps(evidence)[:-1] + ', "schema": "quorvalent.evidence.v2"}'
    with pytest.raises(qvtest.ContractError, match=r"^duplicate field `schema` at line 1 column \d+$"):
        qvtest.read_evidence(doubled, "text")
    assert qvtest.read_evidence(doubled, "value")[0] == evidence
