"""Column kernels: throughput of a not_null + min/max + allowed + pattern column set, against the same tests
written with pyarrow.compute, on the same data in one run.

Run after the test command has built the test-only module:
    .venv/bin/python bench/bench_column_kernels.py [--rows 10000000] [--repeat 3]
Columns: `id` int64 (not_null, min, max), `amount` float64 with 1% nulls (min, max), `status` short strings
(allowed, 4 members) and `code` short strings (pattern ^[A-Z]{2}-[0-9]+$). About 0.1% of the cells of each
column violate their rule. Ours covers compiling the contract and running every kernel over every batch,
violations counted exactly and 100 findings kept; pyarrow's covers the equivalent compute calls and the count of
violations, no findings. Prints the best time of each side, rows per second and the ratio theirs / ours (above
1: we are faster).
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

STATUSES = ["active", "closed", "pending", "void"]
PATTERN = "^[A-Z]{2}-[0-9]+$"
CONTRACT = json.dumps({
    "version": "quorvalent.contract.v2",
    "columns": {
        "id": {"not_null": True, "min": 0, "max": 1_000_000_000},
        "amount": {"min": 0, "max": 10000, "nan": "allow"},
        "status": {"allowed": STATUSES},
        "code": {"pattern": PATTERN},
    },
})


def make_table(rows):
    ids = pc.if_else(one_in(rows, 2048), -1, low_bits(rows, 29))
    amount = pc.multiply(pc.cast(low_bits(rows, 20), pa.float64()), 10000 / 2**20)
    amount = pc.if_else(one_in(rows, 1024), 20000.0, amount)
    amount = pc.if_else(one_in(rows, 128), pa.scalar(None, pa.float64()), amount)
    status = pc.take(pa.array(STATUSES + ["bogus"]), pc.if_else(one_in(rows, 1024), 4, low_bits(rows, 2)))
    letters = pa.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    prefix = pc.binary_join_element_wise(pc.take(letters, pc.remainder(low_bits(rows, 8), 26)),
                                         pc.take(letters, pc.remainder(low_bits(rows, 8), 26)), "")
    code = pc.binary_join_element_wise(prefix, pc.cast(low_bits(rows, 16), pa.string()), "-")
    code = pc.if_else(one_in(rows, 1024), "bad code", code)
    return pa.table({"id": ids, "amount": amount, "status": status, "code": code}).combine_chunks()


def ours(table, batch_rows):
    return _qvtest.run_column_kernels(CONTRACT, batches(table, batch_rows), 100, 8 << 30)["violation_count"]


def theirs(table):
    ids, amount, status, code = (table[c] for c in ("id", "amount", "status", "code"))
    count = ids.null_count
    count += pc.sum(pc.less(ids, 0)).as_py() or 0
    count += pc.sum(pc.greater(ids, 1_000_000_000)).as_py() or 0
    count += pc.sum(pc.less(amount, 0.0)).as_py() or 0
    count += pc.sum(pc.greater(amount, 10000.0)).as_py() or 0
    count += pc.sum(pc.invert(pc.is_in(status, value_set=pa.array(STATUSES)))).as_py() or 0
    count += pc.sum(pc.invert(pc.match_substring_regex(code, PATTERN))).as_py() or 0
    return count


def main():
    run_benchmark(__doc__, make_table, "4 columns", "quorvalent kernels", ours, theirs)


if __name__ == "__main__":
    main()
