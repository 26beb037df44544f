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

later = pa.table({"order_id": pa.array([1003, 1004, 1005], pa.int64())})
leak = qv.detect_leakage_arrow(orders, later, ["order_id"])
print(f"\nleakage by order_id: {leak['overlap_count']} of {leak['test_rows']} test keys also in the sample table"
      f" (test overlap rate {leak['test_overlap_rate']:.2f})")

pair = qv.generate_signing_keypair()
report = {"valid": True, "violation_count": 0, "rows": orders.num_rows}
receipt = qv.sign_quorv_receipt(json.dumps(report), pair["private_key"])
print(f"\nreceipt signed by {receipt['public_key']}: report_hash {receipt['report_hash'][:16]}...")
print("  verified:", qv.verify_quorv_receipt(json.dumps(receipt)))
tampered = {**receipt, "report": {**report, "violation_count": 1}}
print("  tampered report:", qv.verify_quorv_receipt(json.dumps(tampered)))
