"""check_partitions_arrow over 8 partitions on 1, 2, 4 and 8 worker threads, against one thread on the same data.

Run after the module is installed (or with QV_TEST_MODULE_DIR pointing at a build directory):
    .venv/bin/python bench/bench_partitions.py [--rows 16000000] [--repeat 3]

Data: 8 partitions of `id` int64 (about 0.05% out of range, 1% null) and `amount` float64 (0.1% NaN), with a
row-local contract (not_null and min/max on `id`, min/max on `amount`). Prints the best of `--repeat` runs per
thread count, the speed-up over one thread with its goal (0.8 x the thread count, up to the machine's cores), and
the largest single-partition memory peak against `max_memory_bytes`, which bounds every worker's own account.
"""
import argparse
import json
import os
import sys

import pyarrow as pa
import pyarrow.compute as pc

if os.environ.get("QV_TEST_MODULE_DIR"):
    sys.path.insert(0, os.environ["QV_TEST_MODULE_DIR"])
import _quorvalent as qv  # noqa: E402
from bench_support import batches, low_bits, one_in, timed  # noqa: E402

CONTRACT = json.dumps({"version": "quorvalent.contract.v2", "columns": {
    "id": {"not_null": True, "min": 0, "max": 1_000_000_000 - 500_000},
    "amount": {"min": 0, "max": 1e9}}})
PARTITIONS = 8


def partition(rows):
    ids = pc.if_else(one_in(rows, 128), pa.nulls(rows, pa.int64()), low_bits(rows, 30))
    amount = pc.if_else(one_in(rows, 1024), pa.scalar(float("nan")), pc.cast(low_bits(rows, 29), pa.float64()))
    return pa.table({"id": ids, "amount": amount})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=16_000_000)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    parts = [partition(args.rows // PARTITIONS) for _ in range(PARTITIONS)]
    cores = len(os.sched_getaffinity(0))
    print(f"{args.rows:,} rows in {PARTITIONS} partitions, batches of {args.batch_rows:,}, {cores} cores available")

    def run(threads):
        sources = [batches(p, args.batch_rows) for p in parts]
        return qv.check_partitions_arrow(sources, CONTRACT, threads=threads)

    base_s, base = min(timed(lambda: run(1)) for _ in range(args.repeat))
    for threads in (1, 2, 4, 8):
        seconds, report = min(timed(lambda: run(threads)) for _ in range(args.repeat))
        if report["violation_count"] != base["violation_count"]:
            print(f"WARNING: violation counts differ on {threads} threads")
        goal = 0.8 * min(threads, cores)
        speedup = base_s / seconds
        print(f"{threads} threads: {seconds:8.3f} s  {args.rows / seconds / 1e6:8.1f} M rows/s  speed-up "
              f"{speedup:5.2f} (goal {goal:.1f}{', met' if speedup >= goal else ', MISSED'})  peak memory "
              f"{report['metrics']['peak_memory_bytes']:,} of {report['resources']['max_memory_bytes']:,} bytes")
    print(f"violations: {base['violation_count']:,}")


if __name__ == "__main__":
    main()
