"""Demo: what the module offers so far, and the fingerprints of a small sample table."""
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
