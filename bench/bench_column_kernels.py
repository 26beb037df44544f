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
import argparse
import json
import os
import pathlib
import sys
import time

import pyarrow as pa
import pyarrow.compute as pc

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext")))
import _qvtest  # noqa: E402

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


def random_u64(rows):
    return pa.Array.from_buffers(pa.uint64(), rows, [None, pa.py_buffer(os.urandom(8 * rows))])


def low_bits(rows, bits):
    return pc.cast(pc.bit_wise_and(random_u64(rows), pa.scalar(2**bits - 1, pa.uint64())), pa.int64())


def one_in(rows, power_of_two):
    """A mask with about one set value in `power_of_two`."""
    return pc.equal(low_bits(rows, power_of_two.bit_length() - 1), 0)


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


def batches(table, batch_rows):
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=batch_rows))


def ours(table, batch_rows):
    start = time.perf_counter()
    result = _qvtest.run_column_kernels(CONTRACT, batches(table, batch_rows), 100, 8 << 30)
    return time.perf_counter() - start, result["violation_count"]


def theirs(table):
    start = time.perf_counter()
    ids, amount, status, code = (table[c] for c in ("id", "amount", "status", "code"))
    count = ids.null_count
    count += pc.sum(pc.less(ids, 0)).as_py() or 0
    count += pc.sum(pc.greater(ids, 1_000_000_000)).as_py() or 0
    count += pc.sum(pc.less(amount, 0.0)).as_py() or 0
    count += pc.sum(pc.greater(amount, 10000.0)).as_py() or 0
    count += pc.sum(pc.invert(pc.is_in(status, value_set=pa.array(STATUSES)))).as_py() or 0
    count += pc.sum(pc.invert(pc.match_substring_regex(code, PATTERN))).as_py() or 0
    return time.perf_counter() - start, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    table = make_table(args.rows)
    print(f"{args.rows:,} rows in batches of {args.batch_rows:,}, 4 columns, one thread")
    ours_s, ours_count = min(ours(table, args.batch_rows) for _ in range(args.repeat))
    theirs_s, theirs_count = min(theirs(table) for _ in range(args.repeat))
    if ours_count != theirs_count:
        print(f"WARNING: violation counts differ: ours {ours_count:,}, pyarrow {theirs_count:,}")
    print(f"violations: {ours_count:,}")
    print(f"quorvalent kernels : {ours_s:8.3f} s  {args.rows / ours_s / 1e6:8.1f} M rows/s")
    print(f"pyarrow.compute    : {theirs_s:8.3f} s  {args.rows / theirs_s / 1e6:8.1f} M rows/s")
    print(f"ratio pyarrow / ours: {theirs_s / ours_s:.2f}")


if __name__ == "__main__":
    main()
