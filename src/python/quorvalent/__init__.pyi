"""Type stubs of the native module `_quorvalent`, which the package `quorvalent` re-exports unchanged.

The result dictionaries are described by the TypedDicts below. They exist for type checkers only: import them
under `typing.TYPE_CHECKING` (for example `from quorvalent import ValidationReport`).
"""

from collections.abc import Sequence
from typing import Any, Literal, Protocol, TypedDict

__all__ = [
    "profile_arrow",
    "suggest_arrow",
    "fingerprint_arrow",
    "benchmark_fingerprint_arrow",
    "check_arrow",
    "benchmark_check_arrow",
    "check_partitions_arrow",
    "check_partitions_with_evidence_arrow",
    "check_with_evidence_arrow",
    "assemble_evidence_unchecked_arrow",
    "validate_arrow",
    "validate_fast_arrow",
    "diff_arrow",
    "scan_pii_arrow",
    "detect_leakage_arrow",
    "review_html_json",
    "review_markdown_json",
    "generate_signing_keypair",
    "sign_quorv_receipt",
    "sign_evidence_receipt",
    "verify_quorv_receipt",
    "verify_quorv_receipt_any",
    "QuorValentError",
    "ContractError",
    "SchemaError",
    "ResourceLimitError",
    "QuorValentCorruptDataError",
    "CorruptDataError",
    "QuorValentIoError",
    "QuorValentArrowError",
    "ReceiptError",
    "__version__",
]

__version__: str

class ArrowStream(Protocol):
    """Anything with the Arrow PyCapsule stream export: a pyarrow Table, RecordBatch or RecordBatchReader, a polars
    DataFrame, a duckdb relation, a pandas DataFrame from pandas 2.2 on. The stream is read once."""

    def __arrow_c_stream__(self) -> object: ...

# Exceptions. Every one is a ValueError. An attribute that does not apply is absent, not None.

class QuorValentException(ValueError):
    """The base of every error of the module (exported as `QuorValentError`).

    `code` is always set. `path` is set only on a contract error that has a place in the contract: on every other
    error it is absent, and reading it raises AttributeError, so read it as `getattr(error, "path", None)`. An error
    about a column's type whose message names only the type carries the column in a note (`__notes__`).
    """

    code: str
    path: str

QuorValentError = QuorValentException

class ContractError(QuorValentException): ...
class SchemaError(QuorValentException): ...

class ResourceLimitError(QuorValentException):
    """A memory, temporary-storage or output-record limit that a call could not keep.

    The figures below are set on this class alone; on every other class of the module they are absent (reading
    them raises AttributeError).
    """

    resource: str
    requested_bytes: int
    used_bytes: int
    limit_bytes: int
    remaining_bytes: int

class QuorValentCorruptDataError(QuorValentException): ...

CorruptDataError = QuorValentCorruptDataError

class QuorValentIoError(QuorValentException): ...
class QuorValentArrowError(QuorValentException): ...
class ReceiptError(QuorValentException): ...

# Validation reports.

class Finding(TypedDict):
    column: str  # "$dataset" for a rule over the whole dataset
    message: str
    row: int | None  # absolute row, None for a finding about the whole dataset
    rule: str

class ReportMetrics(TypedDict):
    capacity_growth_events: int
    exact_runs: int
    peak_memory_bytes: int
    peak_temp_bytes: int
    spill_bytes: int

class ResourceLimits(TypedDict):
    max_memory_bytes: int
    max_output_records: int
    max_samples: int
    max_temp_bytes: int

class ReferenceResult(TypedDict):
    checked_distinct_keys: int
    missing_distinct_keys: int
    name: str
    reference: str
    reference_distinct_keys: int
    reference_fingerprint: str
    reference_rows: int

class ReportBody(TypedDict):
    """The report as `benchmark_check_arrow` returns it: the checks add `contract_source_digest`."""

    compiled_plan_digest: str
    evaluated_columns: list[int]
    evaluated_indices: list[int]
    findings: list[Finding]
    metrics: ReportMetrics
    mode: Literal["rules_only"]
    references: list[ReferenceResult]
    resources: ResourceLimits
    rows: int
    schema_digest: str
    truncated: bool
    valid: bool
    violation_count: int

class ValidationReport(ReportBody):
    contract_source_digest: str

class BenchmarkCheck(TypedDict):
    native_elapsed_ns: int
    report: ReportBody

# Evidence and partition manifests.

class EvidenceDataset(TypedDict):
    fingerprint_digest: list[int]  # 32 bytes
    fingerprint_version: str
    rows: int

class EvidenceEngine(TypedDict):
    name: str
    version: str

class EvidenceExecution(TypedDict):
    operation: str
    resources: ResourceLimits

class EvidenceResultDigests(TypedDict):
    findings_digest: str
    metrics_digest: str
    output_records: int
    report_digest: str
    result_digest: str
    truncated: bool
    valid: bool
    violation_count: int

class Evidence(TypedDict):
    compiled_plan_digest: str
    contract_source_digest: str
    dataset: EvidenceDataset
    engine: EvidenceEngine
    execution: EvidenceExecution
    result: EvidenceResultDigests
    schema: str  # "quorvalent.evidence.v2"
    schema_digest: str

class CheckWithEvidence(TypedDict):
    evidence: Evidence
    report: ValidationReport

class PartitionRecord(TypedDict):
    compiled_plan_digest: str
    contract_source_digest: str
    fingerprint_digest: list[int]  # 32 bytes
    fingerprint_version: str
    index: int
    result_digest: str
    rows: int
    schema_digest: str

class PartitionManifest(TypedDict):
    global_result_digest: str
    partitions: list[PartitionRecord]
    resources: ResourceLimits
    root_digest: str
    schema: str  # "quorvalent.partition-manifest.v1"

class PartitionsWithEvidence(TypedDict):
    manifest: PartitionManifest
    report: ValidationReport

# Fingerprints.

class BenchmarkFingerprint(TypedDict):
    fingerprint: str
    native_elapsed_ns: int

# Keys and receipts.

class SigningKeypair(TypedDict):
    algorithm: str  # "Ed25519"
    private_key: str
    public_key: str

class ReceiptV1(TypedDict):
    algorithm: str
    engine_version: str
    issued_at_unix_ms: int
    public_key: str
    report: Any  # the signed JSON document as given, usually a validation report
    report_hash: str
    schema: str  # "quorvalent.receipt.v1"
    signature: str

class UnsignedReceiptV2(TypedDict):
    algorithm: str
    engine_version: str
    evidence: Evidence
    evidence_hash: list[int]  # 32 bytes
    issued_at_unix_ms: int
    public_key: str
    schema: str  # "quorvalent.receipt.v2"

class ReceiptV2(TypedDict):
    schema: str  # "quorvalent.receipt.v2"
    signature: str
    unsigned: UnsignedReceiptV2

class ReceiptVerification(TypedDict):
    report_hash_matches: bool
    schema_supported: bool
    signature_valid: bool
    valid: bool

class ReceiptVerificationAny(ReceiptVerification):
    legacy: bool
    signer_trusted: bool

# Diffs.

class DiffChange(TypedDict):
    columns: list[str]
    key: str

class DiffMetrics(TypedDict):
    output_records: int
    partitions: int  # 64 partitioned, 0 in memory
    peak_memory_bytes: int
    peak_temp_bytes: int
    temp_bytes: int

class DiffResult(TypedDict):
    added_count: int
    added_keys: list[str]
    after_rows: int
    before_rows: int
    changed: list[DiffChange]
    changed_count: int
    keys: list[str]
    metrics: DiffMetrics
    removed_count: int
    removed_keys: list[str]
    truncated: bool

# Data scans.

class ColumnProfile(TypedDict):
    data_type: str
    distinct_count: int | None  # None without distinct="exact" or when the column ran out of budget
    distinct_limited: bool
    max: float | None
    min: float | None
    name: str
    non_null_count: int
    null_count: int

class Profile(TypedDict):
    columns: list[ColumnProfile]
    fingerprint: str
    rows: int

class SuggestionReview(TypedDict):
    column: str
    reason: str

class SuggestedFrom(TypedDict):
    dataset_fingerprint: str
    quorvalent_version: str
    review: list[SuggestionReview]
    rows_observed: int
    uniqueness_inferred: bool

class SuggestedContract(TypedDict):
    columns: dict[str, dict[str, Any]]  # column name to its rule object
    dataset_rules: dict[str, Any]
    status: Literal["draft"]
    suggested_from: SuggestedFrom
    version: Literal["quorvalent.contract.v2"]

PiiKind = Literal["email", "ipv4", "iban", "payment_card", "phone"]

class PiiFinding(TypedDict):
    column: str
    confidence: Literal["high", "medium", "low"]
    kind: PiiKind
    row: int
    value_fingerprint: str

class PiiScan(TypedDict):
    counts_by_kind: dict[PiiKind, int]
    detected: bool
    finding_count: int
    findings: list[PiiFinding]
    fingerprint_mode: Literal["stable", "unlinkable"]
    key_id: str
    scanned_rows: int
    truncated: bool

class LeakageResult(TypedDict):
    detected: bool
    keys: list[str]
    mode: Literal["key", "full_row"]
    overlap_count: int
    sample_fingerprints: list[str]
    test_overlap_rate: float
    test_rows: int
    train_overlap_rate: float
    train_rows: int
    truncated: bool

References = Sequence[tuple[str, ArrowStream]]

# Column names: a list or a tuple of texts. Not Sequence[str], which a bare str is and the module refuses.
ColumnNames = list[str] | tuple[str, ...]

# Functions, in the module's order.

def profile_arrow(
    source: ArrowStream,
    distinct: Literal["none", "exact"] = "none",
    row_count_hint: int | None = None,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
) -> Profile:
    """Null and non-null counts, numeric extremes and (with distinct="exact") distinct counts of every column,
    with the V1 fingerprint of the data, in one pass."""

def suggest_arrow(
    source: ArrowStream,
    infer_uniqueness: bool = False,
    infer_categories: bool = False,
    max_categories: int = 20,
    infer_required: bool = False,
    infer_ranges: bool = True,
    range_tolerance: float = 0.0,
    infer_row_count: bool = True,
    row_count_hint: int | None = None,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
) -> SuggestedContract:
    """A draft version 2 contract inferred from the data; checks refuse it until its status is "active"."""

def fingerprint_arrow(source: ArrowStream, version: Literal["v1", "v2"] = "v1") -> str:
    """The dataset fingerprint text, "qv-fp-v1:" or "qv-fp-v2:" and 64 hex digits."""

def benchmark_fingerprint_arrow(source: ArrowStream, version: Literal["v1", "v2"] = "v1") -> BenchmarkFingerprint:
    """The fingerprint with the native time it took."""

def check_arrow(
    source: ArrowStream,
    contract_json: str,
    row_count_hint: int | None = None,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
    max_output_records: int = 100000,
    max_samples: int = 100,
    threads: int | None = None,
    references: References = [],
) -> ValidationReport:
    """Checks a stream against a JSON contract in one pass and returns the validation report."""

def benchmark_check_arrow(
    source: ArrowStream,
    contract_json: str,
    row_count_hint: int | None = None,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
) -> BenchmarkCheck:
    """The check of `check_arrow` timed natively, the contract compiled outside the timer."""

def check_partitions_arrow(
    sources: Sequence[ArrowStream],
    contract_json: str,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
    max_output_records: int = 100000,
    max_samples: int = 100,
    threads: int | None = None,
    references: References = [],
) -> ValidationReport:
    """Checks the streams as the ordered partitions of one dataset: one report, rows numbered across partitions."""

def check_partitions_with_evidence_arrow(
    sources: Sequence[ArrowStream],
    contract_json: str,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
    max_output_records: int = 100000,
    max_samples: int = 100,
    threads: int | None = None,
    references: References = [],
) -> PartitionsWithEvidence:
    """The partitioned check in one pass on the calling thread, with a manifest sealing every partition."""

def check_with_evidence_arrow(
    source: ArrowStream,
    contract_json: str,
    row_count_hint: int | None = None,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
    max_output_records: int = 100000,
    max_samples: int = 100,
    threads: int | None = None,
    references: References = [],
) -> CheckWithEvidence:
    """The report of `check_arrow` and the evidence document binding it to the data, contract and plan."""

def assemble_evidence_unchecked_arrow(source: ArrowStream, contract_json: str, report_json: str) -> Evidence:
    """Evidence for a report made earlier, without checking the data again: only as true as that report."""

def validate_arrow(
    source: ArrowStream,
    contract_json: str,
    row_count_hint: int | None = None,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
    max_output_records: int = 100000,
    max_samples: int = 100,
    references: References = [],
) -> ValidationReport:
    """`check_arrow` without `threads`: the same report."""

def validate_fast_arrow(
    source: ArrowStream,
    contract_json: str,
    row_count_hint: int | None = None,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
    max_output_records: int = 100000,
    max_samples: int = 100,
    references: References = [],
) -> ValidationReport:
    """`check_arrow` without `threads`: the same report."""

def diff_arrow(
    before: ArrowStream,
    after: ArrowStream,
    keys: ColumnNames,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
    max_output_records: int = 100000,
    max_samples: int = 100,
    output_path: str | None = None,
    output_format: Literal["jsonl", "arrow", "ipc"] = "jsonl",
    before_row_count_hint: int | None = None,
    after_row_count_hint: int | None = None,
    input_bytes_hint: int | None = None,
    spill: Literal["auto", "never"] = "auto",
) -> DiffResult:
    """Added, removed and changed rows under the key columns, with capped samples and an optional output file."""

def scan_pii_arrow(
    source: ArrowStream,
    max_findings: int = 100,
    fingerprint_mode: Literal["unlinkable", "stable"] = "unlinkable",
    fingerprint_key: str | None = None,
    key_id: str | None = None,
) -> PiiScan:
    """E-mail, IPv4, IBAN, card and phone numbers in every cell, with keyed fingerprints instead of the texts."""

def detect_leakage_arrow(
    train: ArrowStream,
    test: ArrowStream,
    keys: ColumnNames,
    max_samples: int = 20,
    max_memory_bytes: int = 536870912,
    max_temp_bytes: int = 4294967296,
) -> LeakageResult:
    """How many distinct rows of `test` also occur in `train`, by the key columns or (keys empty) by whole rows."""

def review_html_json(
    report_json: str, evidence_json: str, contract_json: str, label: str, column_names: ColumnNames
) -> str:
    """A self-contained offline HTML page of a finished check."""

def review_markdown_json(report_json: str, evidence_json: str, label: str, column_names: ColumnNames) -> str:
    """A short Markdown summary of a finished check, for a CI job."""

def generate_signing_keypair() -> SigningKeypair:
    """A fresh Ed25519 key pair as unpadded URL-safe base64 texts."""

def sign_quorv_receipt(report_json: str, private_key: str) -> ReceiptV1:
    """A version 1 receipt signing a report (any JSON text)."""

def sign_evidence_receipt(evidence_json: str, private_key: str) -> ReceiptV2:
    """A version 2 receipt signing an evidence document, after checking it."""

def verify_quorv_receipt(receipt_json: str) -> ReceiptVerification:
    """The integrity flags of a version 1 receipt, against the key it names (no trust decision)."""

def verify_quorv_receipt_any(receipt_json: str, expected_public_key: str | None = None) -> ReceiptVerificationAny:
    """The flags of a receipt of either version; `valid` needs the trusted `expected_public_key`."""
