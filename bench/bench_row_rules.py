"""Row rules: throughput of three relational rules and one conditional rule, against the same tests written
with pyarrow.compute, on the same data in one run.

Run after the test command has built the test-only module:
    .venv/bin/python bench/bench_row_rules.py [--rows 10000000] [--repeat 3]
Columns: `start` and `end` int64 (rule `start lte end`, nulls skip, 1% nulls in `end`), `amount` float64
(rule `amount lt 10000`), `status` short strings (rule `status ne "void"`), and the conditional rule
`when status eq "closed" assert amount max 5000`. About 0.1% of the rows break each rule. Ours covers
compiling the contract and running every rule over every batch, violations counted exactly and 100 findings
kept; pyarrow's covers the equivalent compute calls and the count of violations, no findings. Prints the best
time of each side, rows per second and the ratio theirs / ours (above 1: we are faster).
"""
import json
import os
import pathlib
import sys

import pyarrow as pa
import pyarrow.compute as pc

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext")))
import _qvtest  # noqa: E402
from bench_support import batches, low_bits, one_in, run_benchmark  # noqa: E402

STATUSES = ["active", "closed", "pending", "open"]


def compare(left, op, right):
    return {"left": left, "op": op, "right": right, "nulls": "skip"}


CONTRACT = json.dumps({
    "version": "quorvalent.contract.v2",
    "columns": {},
    "row_rules": [
        {"name": "ordered", "compare": compare({"column": "start"}, "lte", {"column": "end"})},
        {"name": "bounded", "compare": compare({"column": "amount"}, "lt", {"literal": 10000})},
        {"name": "not_void", "compare": compare({"column": "status"}, "ne", {"literal": "void"})},
        {"name": "closed_small", "when": compare({"column": "status"}, "eq", {"literal": "closed"}),
         "assert": {"column": "amount", "max": 5000}},
    ],
})


def make_table(rows):
    start = low_bits(rows, 30)
    end = pc.if_else(one_in(rows, 1024), pc.subtract(start, 1), pc.add(start, low_bits(rows, 10)))
    end = pc.if_else(one_in(rows, 128), pa.scalar(None, pa.int64()), end)
    amount = pc.multiply(pc.cast(low_bits(rows, 20), pa.float64()), 5000 / 2**20)
    amount = pc.if_else(one_in(rows, 1024), 20000.0, amount)
    status = pc.take(pa.array(STATUSES + ["void"]), pc.if_else(one_in(rows, 1024), 4, low_bits(rows, 2)))
    return pa.table({"start": start, "end": end, "amount": amount, "status": status}).combine_chunks()


def ours(table, batch_rows):
    return _qvtest.run_row_rules(CONTRACT, batches(table, batch_rows), 100)["violation_count"]


def count_false(mask):
    """Rows where the mask is false; nulls (skipped rows) are not counted."""
    return pc.sum(pc.invert(mask)).as_py() or 0


def theirs(table):
    start, end, amount, status = (table[c] for c in ("start", "end", "amount", "status"))
    count = count_false(pc.less_equal(start, end))
    count += count_false(pc.less(amount, 10000.0))
    count += count_false(pc.not_equal(status, "void"))
    closed = pc.fill_null(pc.equal(status, "closed"), False)
    count += pc.sum(pc.and_(closed, pc.fill_null(pc.greater(amount, 5000.0), False))).as_py() or 0
    return count


def main():
    run_benchmark(__doc__, make_table, "4 row rules", "quorvalent row rules", ours, theirs)


if __name__ == "__main__":
    main()
