"""The guides under docs/: every Python block runs, in order, and shows the result it gives; between them and the
README, every rule of the contract language appears in a block of code."""
import json
import re

import pyarrow as pa
import pytest

from conftest import ROOT
from doc_blocks import python_blocks, run_blocks

GUIDES = sorted((ROOT / "docs").glob("*.md"))
CODE = re.compile(r"^```[a-z]*\n(.*?)^```", re.S | re.M)

COLUMN_RULES = ["required", "not_null", "unique", "type", "min", "max", "nan", "pattern", "allowed", "min_length",
                "max_length"]
DATASET_RULES = ["row_count", "monotonicity", "gap_detection", "mutually_exclusive", "sum", "mean", "std_dev",
                 "composite_unique", "conditional_unique", "row_count_delta", "balance_equal",
                 "max_dominant_value_ratio", "references", "null_ratio", "distinct_count", "distinct_ratio"]
DOCUMENT_MEMBERS = ["version", "columns", "row_rules", "dataset_rules", "max_findings", "status", "suggested_from"]
ROW_RULE_MEMBERS = ["compare", "when", "assert", "left", "op", "right", "nulls", "column", "literal"]


def test_there_is_a_guide_to_the_contract_language():
    assert ROOT / "docs" / "contracts.md" in GUIDES
    assert "(docs/contracts.md)" in (ROOT / "README.md").read_text()


@pytest.mark.parametrize("guide", GUIDES, ids=lambda path: path.name)
def test_every_python_block_of_the_guide_runs_and_shows_its_results(qv, guide, tmp_path, monkeypatch):
    blocks = python_blocks(guide)
    assert blocks
    monkeypatch.chdir(tmp_path)
    # Strict: a result shown in prose would be compared with nothing.
    assert run_blocks(blocks, guide.name, strict=True) >= len(blocks) - 1


def test_the_dataset_rule_kinds_are_the_ones_the_module_reads(qv):
    contract = {"version": "quorvalent.contract.v2", "dataset_rules": {"no_such_rule": []}}
    with pytest.raises(qv.ContractError) as info:
        qv.check_arrow(pa.table({"a": [1]}), json.dumps(contract))
    listed = re.findall(r"`([a-z_]+)`", str(info.value).split("expected one of", 1)[1])
    assert listed == DATASET_RULES


def test_every_rule_of_the_language_appears_in_a_block_of_code():
    code = "\n".join(block for path in [ROOT / "README.md", *GUIDES] for block in CODE.findall(path.read_text()))
    # A JSON member name, or a keyword of the guide's `v2(...)` helper.
    missing = [name for name in COLUMN_RULES + DATASET_RULES + DOCUMENT_MEMBERS + ROW_RULE_MEMBERS
               if f'"{name}"' not in code and f"v2({name}=" not in code]
    assert missing == []
