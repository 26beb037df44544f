"""Demo: what the module offers so far, and the fingerprints of a small sample table."""
import json
from datetime import datetime, timezone

import pyarrow as pa

import _quorvalent as qv

print("quorvalent", qv.__version__)
for name in qv.__all__:
    if name != "__version__":
        obj = getattr(qv, name)
        kind = "exception" if isinstance(obj, type) else "function"
        print(f"  {name:32} {kind}")

orders = pa.table({
    "order_id": pa.array([1001, 1002, 1003, 1004], pa.int64()),
    "customer": pa.array(["ada", "grace", None, "edsger"]),
    "amount": pa.array([19.99, 5.0, 120.5, None]),
    "placed_at": pa.array([datetime(2024, 3, 1, 9, 30, tzinfo=timezone.utc)] * 4, pa.timestamp("us", tz="UTC")),
    "tags": pa.array([["new"], [], None, ["vip", "repeat"]], pa.list_(pa.string())),
})
print(f"\nsample table: {orders.num_rows} rows, columns {', '.join(orders.column_names)}")
print("  fingerprint v1:", qv.fingerprint_arrow(orders))
print("  fingerprint v2:", qv.fingerprint_arrow(orders, version="v2"))
timed = qv.benchmark_fingerprint_arrow(orders.to_reader(max_chunksize=2), "v2")
print(f"  same v2 from batches of two rows: {timed['fingerprint'] == qv.fingerprint_arrow(orders, 'v2')}"
      f" ({timed['native_elapsed_ns']} ns native)")

profile = qv.profile_arrow(orders, distinct="exact")
print("\nprofile (same fingerprint):", profile["fingerprint"] == qv.fingerprint_arrow(orders))
for column in profile["columns"]:
    print(f"  {column['name']:10} {column['data_type']:24} nulls {column['null_count']}"
          f"  distinct {column['distinct_count']}  min {column['min']}  max {column['max']}")
draft = qv.suggest_arrow(orders, infer_uniqueness=True, range_tolerance=0.1)
print("draft contract:", draft["status"], "columns", sorted(draft["columns"]))
print("  order_id:", draft["columns"]["order_id"], " review:", draft["suggested_from"]["review"])

# The sample table checked against a sample contract: every violation counted, the first ones kept with their row.
sample_contract = {
    "version": "quorvalent.contract.v2",
    "columns": {
        "order_id": {"type": "int64", "not_null": True, "unique": True, "min": 1000},
        "customer": {"not_null": True, "pattern": "^[a-z]+$", "max_length": 5},
        "amount": {"not_null": True, "min": 10, "max": 100},
    },
    "row_rules": [{"name": "amount_positive",
                   "compare": {"left": {"column": "amount"}, "op": "gt", "right": {"literal": 0}}}],
    "dataset_rules": {"row_count": {"min": 1}},
}
check = qv.check_arrow(orders.to_reader(max_chunksize=3), json.dumps(sample_contract))
print(f"\ncheck against the sample contract: valid {check['valid']}, {check['violation_count']} violation(s)"
      f" over {check['rows']} rows; the report:")
for member, value in check.items():
    if member == "findings":
        print("  findings:")
        for finding in value:
            print(f"    row {finding['row']}: {finding['column']:9} {finding['rule']:10} {finding['message']}")
    else:
        print(f"  {member}: {json.dumps(value)}")
halves = [orders.slice(0, 3), orders.slice(3)]
parts = qv.check_partitions_arrow(halves, json.dumps(sample_contract), threads=2)
print("  the same table as two partitions:", f"{parts['violation_count']} violation(s) over {parts['rows']} rows")
partitioned = qv.check_partitions_with_evidence_arrow(halves, json.dumps(sample_contract))
manifest = partitioned["manifest"]
print("  the two partitions with evidence: rows", [p["rows"] for p in manifest["partitions"]],
      "root", manifest["root_digest"][:37] + "...")
with_evidence = qv.check_with_evidence_arrow(orders, json.dumps(sample_contract))
evidence = with_evidence["evidence"]
print("  evidence: report", evidence["result"]["report_digest"][:29] + "...", f"over {evidence['dataset']['rows']} rows;",
      "assembled again from the report text:",
      qv.assemble_evidence_unchecked_arrow(orders, json.dumps(sample_contract),
                                           json.dumps(with_evidence["report"])) == evidence)

pair = qv.generate_signing_keypair()
report = {"valid": True, "violation_count": 0, "rows": orders.num_rows}
receipt = qv.sign_quorv_receipt(json.dumps(report), pair["private_key"])
print(f"\nreceipt signed by {receipt['public_key']}: report_hash {receipt['report_hash'][:16]}...")
print("  verified:", qv.verify_quorv_receipt(json.dumps(receipt)))
tampered = {**receipt, "report": {**report, "violation_count": 1}}
print("  tampered report:", qv.verify_quorv_receipt(json.dumps(tampered)))

evidence_receipt = qv.sign_evidence_receipt(json.dumps(evidence), pair["private_key"])
print("evidence receipt: hash", bytes(evidence_receipt["unsigned"]["evidence_hash"]).hex()[:16] + "...")
print("  against the signer's key:",
      qv.verify_quorv_receipt_any(json.dumps(evidence_receipt), expected_public_key=pair["public_key"]))
print("  with no expected key:", qv.verify_quorv_receipt_any(json.dumps(evidence_receipt))["valid"])
changed = orders.set_column(2, "amount", pa.array([19.99, 7.5, 120.5, None]))
result = qv.diff_arrow(orders.slice(1), changed.slice(0, 3), ["order_id"], spill="never")
print(f"\ndiff by order_id: added {result['added_keys']}, removed {result['removed_keys']},"
      f" changed {result['changed']}")

later = pa.table({"order_id": pa.array([1003, 1004, 1005], pa.int64())})
leak = qv.detect_leakage_arrow(orders, later, ["order_id"])
print(f"\nleakage by order_id: {leak['overlap_count']} of {leak['test_rows']} test keys also in the sample table"
      f" (test overlap rate {leak['test_overlap_rate']:.2f})")
contacts = pa.table({"contact": ["ada@example.com", " +44 20 7946 0958", "n/a"],
                     "iban": ["GB82 WEST 1234 5698 7654 32", None, "-"]})
pii = qv.scan_pii_arrow(contacts)
print(f"\npersonal data: {pii['counts_by_kind']} (key {pii['key_id']}), first finding {pii['findings'][0]}")
# A review of a (hand-made) failing check: the Markdown summary for a CI job and the offline HTML page.
import json  # noqa: E402

fingerprint = qv.fingerprint_arrow(orders, version="v2")
report = {
    "valid": False, "violation_count": 1, "truncated": False, "rows": orders.num_rows,
    "findings": [{"rule": "min", "column": "amount", "row": 1, "message": "value 5.0 is below the minimum 10"}],
    "evaluated_columns": [3, 0], "evaluated_indices": [2, 4],
}
evidence = {
    "dataset": {"fingerprint_version": "v2", "rows": orders.num_rows,
                "fingerprint_digest": list(bytes.fromhex(fingerprint.split(":")[1]))},
    "engine": {"name": "quorvalent", "version": qv.__version__},
}
contract = {"version": "quorvalent.contract.v2", "columns": {"amount": {"type": "float64", "min": 10}}}
summary = qv.review_markdown_json(json.dumps(report), json.dumps(evidence), "orders", orders.column_names)
page = qv.review_html_json(json.dumps(report), json.dumps(evidence), json.dumps(contract), "orders",
                           orders.column_names)
print("\nMarkdown review summary:\n" + "\n".join("  | " + line for line in summary.splitlines()))
print(f"HTML review page: {len(page)} characters, self-contained")
