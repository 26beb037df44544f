"""Calls every module function the way a user's code would; type-checked strictly against the installed stubs,
and run, so that what the checker accepts is also what the module takes."""
import json
import os
import sys
import tempfile
from typing import TYPE_CHECKING

if sys.version_info >= (3, 11):
    from typing import assert_type
else:
    from typing_extensions import assert_type

import polars as pl
import pyarrow as pa

import _quorvalent as qv
import quorvalent

if TYPE_CHECKING:
    from quorvalent import DiffResult, ValidationReport


class Exporter:
    """A producer of its own: anything with the stream export is a source."""

    def __init__(self, table: pa.Table) -> None:
        self.table = table

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self.table.__arrow_c_stream__(requested_schema)


table = pa.table({"id": [1, 2, 2], "kind": ["a", "b", None]})
contract = json.dumps({"version": "quorvalent.contract.v2", "columns": {
    "id": {"unique": True}, "kind": {"not_null": True}},
    "dataset_rules": {"references": [{"name": "ids", "columns": ["id"], "reference": "known",
                                      "reference_columns": ["id"]}]}})
known = ("known", pa.table({"id": [1, 2]}))

report: "ValidationReport" = qv.check_arrow(table, contract, references=[known], threads=1)
assert_type(report["violation_count"], int)
assert_type(report["findings"][0]["row"], int | None)
assert_type(report["references"][0]["missing_distinct_keys"], int)
assert not report["valid"]
qv.validate_arrow(Exporter(table), contract, row_count_hint=3, references=(known,))
qv.validate_fast_arrow(table, contract, max_memory_bytes=1 << 24, max_temp_bytes=1 << 26, max_output_records=10,
                       max_samples=5, references=[known])
plain = json.dumps({"version": "quorvalent.contract.v2", "columns": {"id": {"unique": True}}})
timed = qv.benchmark_check_arrow(table, plain, row_count_hint=3, max_memory_bytes=1 << 24, max_temp_bytes=1 << 26)
assert_type(timed["native_elapsed_ns"], int)
assert "contract_source_digest" not in timed["report"]
parts = qv.check_partitions_arrow([table, table], contract, threads=2, references=[known])
assert_type(parts["rows"], int)
manifest = qv.check_partitions_with_evidence_arrow((table, table), contract, references=[known])["manifest"]
assert_type(manifest["partitions"][1]["index"], int)

checked = qv.check_with_evidence_arrow(table, contract, references=[known])
evidence_json = json.dumps(checked["evidence"])
assert_type(checked["evidence"]["dataset"]["rows"], int)
assert qv.assemble_evidence_unchecked_arrow(table, contract, json.dumps(checked["report"])) == checked["evidence"]
page: str = qv.review_html_json(json.dumps(checked["report"]), evidence_json, contract, "orders", ["id", "kind"])
summary: str = qv.review_markdown_json(json.dumps(checked["report"]), evidence_json, "orders", ("id",))

assert_type(qv.fingerprint_arrow(table), str)
# polars declares its types: its frames and batch streams must fit the stream protocol as they are.
frame = pl.DataFrame({"id": [1, 2]})
assert qv.fingerprint_arrow(frame) == qv.fingerprint_arrow(frame.lazy().collect_batches())
assert qv.fingerprint_arrow(Exporter(table), "v2") == qv.fingerprint_arrow(table, version="v2")
assert_type(qv.benchmark_fingerprint_arrow(table.to_reader())["fingerprint"], str)

pair = qv.generate_signing_keypair()
receipt = qv.sign_quorv_receipt(json.dumps(report), pair["private_key"])
assert_type(qv.verify_quorv_receipt(json.dumps(receipt))["valid"], bool)
receipt_v2 = qv.sign_evidence_receipt(evidence_json, private_key=pair["private_key"])
assert_type(receipt_v2["unsigned"]["evidence_hash"], list[int])
flags = qv.verify_quorv_receipt_any(json.dumps(receipt_v2), expected_public_key=pair["public_key"])
assert flags["valid"] and flags["signer_trusted"] and not flags["legacy"]

before = pa.table({"id": [1, 2], "price": [1.0, 2.0]})
after = pa.table({"id": [2, 3], "price": [2.5, 3.0]})
with tempfile.TemporaryDirectory() as folder:
    diff: "DiffResult" = qv.diff_arrow(before, after, ["id"], output_path=os.path.join(folder, "d.arrow"),
                                       output_format="arrow", before_row_count_hint=2, after_row_count_hint=2,
                                       input_bytes_hint=64, spill="never")
assert_type(diff["changed"][0]["columns"], list[str])
assert (diff["added_count"], diff["removed_count"], diff["changed_count"]) == (1, 1, 1)

profile = qv.profile_arrow(table, distinct="exact", row_count_hint=3)
assert_type(profile["columns"][0]["min"], float | None)
draft = qv.suggest_arrow(table, infer_uniqueness=True, infer_categories=True, max_categories=5, infer_required=True,
                         infer_ranges=True, range_tolerance=0.5, infer_row_count=False)
assert_type(draft["suggested_from"]["rows_observed"], int)
scan = qv.scan_pii_arrow(pa.table({"c": ["ada@example.com"]}), max_findings=1, fingerprint_mode="stable",
                         fingerprint_key="A" * 43, key_id="k1")
assert scan["counts_by_kind"] == {"email": 1} and scan["findings"][0]["kind"] == "email"
leak = qv.detect_leakage_arrow(before, after, [], max_samples=1)
assert_type(leak["test_overlap_rate"], float)
assert qv.detect_leakage_arrow(before, after, ("id",))["keys"] == ["id"]

try:
    qv.check_arrow(table, contract, max_memory_bytes=64)
except quorvalent.ResourceLimitError as error:
    assert_type(error.limit_bytes, int)
    assert error.code == "QV_RESOURCE_LIMIT" and error.limit_bytes == 64
try:
    qv.fingerprint_arrow(table, "v1")
    qv.check_arrow(table, "{")
except qv.QuorValentError as error:
    assert_type(error.code, str)
    assert isinstance(error, quorvalent.ContractError) and isinstance(error, ValueError)
    assert getattr(error, "path", None) is None  # a syntax error has no place in the contract: no `path` at all
assert quorvalent.CorruptDataError is qv.QuorValentCorruptDataError
assert_type(quorvalent.__version__, str)
