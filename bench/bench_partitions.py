"""check_partitions_arrow over 8 partitions on 1, 2, 4 and 8 worker threads, against one thread on the same data,
beside what the machine itself gives threads reading the same buffers.

Run after the module is installed (or with QV_TEST_MODULE_DIR pointing at a build directory):
    .venv/bin/python bench/bench_partitions.py [--rows 128000000] [--repeat 5] [--producer table|python]

Data: 8 partitions of `id` int64 (about 0.05% out of range, 1% null) and `amount` float64 (0.1% NaN), with a
row-local contract (not_null and min/max on `id`, min/max on `amount`), each column in one buffer. The default
size keeps the 8-thread run well above a tenth of a second and the data far larger than the caches.

Producers: `table` (the default) reads each partition through a reader over its table, native code that never
takes the interpreter lock, so the workers run side by side. `python` wraps a Python list of batches
(`RecordBatchReader.from_batches`): every batch is fetched under the interpreter lock, which the workers then take
in turn; its figures show what that costs.

Each round times every thread count once, so a passing load on the machine hits all of them alike; the best of
`--repeat` rounds is printed. The machine's ceiling is measured the same way: Python threads (the lock released
inside pyarrow.compute) summing the same value buffers, `read` streaming them from memory and `cached` summing
a cache-sized slice of each over and over. Printed per thread count: our time, rows/s and bytes/s, the speed-up
over one thread with its goal (0.8 x the thread count, up to the machine's cores), the processor time the call
took against one thread's, the read bandwidth, the two ceilings' speed-ups, the bound they set on ours (our
one-thread rate grown by the cached speed-up, but never past the read bandwidth), and the largest
single-partition memory peak against `max_memory_bytes`, which bounds every worker's own account.
"""
import argparse
import json
import os
import sys
import threading
import time

import pyarrow as pa
import pyarrow.compute as pc

if os.environ.get("QV_TEST_MODULE_DIR"):
    sys.path.insert(0, os.environ["QV_TEST_MODULE_DIR"])
import _quorvalent as qv  # noqa: E402
from bench_support import low_bits, one_in, timed  # noqa: E402

ID_MAX = 2**30 - 500_000
AMOUNT_MAX = 1e9
CONTRACT = json.dumps({"version": "quorvalent.contract.v2", "columns": {
    "id": {"not_null": True, "min": 0, "max": ID_MAX},
    "amount": {"min": 0, "max": AMOUNT_MAX}}})
PARTITIONS = 8
THREADS = (1, 2, 4, 8)
CACHED_VALUES = 32768  # 256 KiB of each buffer: stays in a core's own cache
CACHED_PASSES = 4096  # about as long as streaming the partition itself


def partition(rows):
    ids = pc.if_else(one_in(rows, 128), pa.nulls(rows, pa.int64()), low_bits(rows, 30))
    amount = pc.if_else(one_in(rows, 1024), pa.scalar(float("nan")), pc.cast(low_bits(rows, 29), pa.float64()))
    return pa.table({"id": ids, "amount": amount}).combine_chunks()


def expected_violations(table):
    """The contract's violations counted by pyarrow.compute: nulls and out-of-range ids, NaN and out-of-range
    amounts."""
    ids, amount = table["id"], table["amount"]
    counts = [pc.is_null(ids), pc.or_(pc.less(ids, 0), pc.greater(ids, ID_MAX)), pc.is_nan(amount),
              pc.or_(pc.less(amount, 0.0), pc.greater(amount, AMOUNT_MAX))]
    return sum(pc.sum(c).as_py() or 0 for c in counts)


def source(table, producer, batch_rows):
    if producer == "table":
        return table.to_reader(max_chunksize=batch_rows)
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=batch_rows))


def value_buffers(table):
    """Each column's value buffer as a validity-free int64 array: summing it reads every byte once."""
    views = []
    for column in table.columns:
        chunk = column.chunk(0)
        views.append(pa.Array.from_buffers(pa.int64(), len(chunk), [None, chunk.buffers()[1]], offset=chunk.offset))
    return views


def on_threads(threads, work):
    """Runs work(i) for every partition i on `threads` Python threads taking partitions in order; seconds."""
    pending = iter(range(PARTITIONS))
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                index = next(pending, None)
            if index is None:
                return
            work(index)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    start = time.perf_counter()
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=128_000_000)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--producer", choices=("table", "python"), default="table")
    args = parser.parse_args()
    parts = [partition(args.rows // PARTITIONS) for _ in range(PARTITIONS)]
    rows = sum(p.num_rows for p in parts)
    data_bytes = sum(p.nbytes for p in parts)
    views = [value_buffers(p) for p in parts]
    read_bytes = sum(v.nbytes for vs in views for v in vs)
    cached = [[pa.chunked_array([v.slice(0, CACHED_VALUES)] * CACHED_PASSES) for v in vs] for vs in views]
    cores = len(os.sched_getaffinity(0))
    print(f"{rows:,} rows ({data_bytes / 1e9:.2f} GB) in {PARTITIONS} partitions, batches of {args.batch_rows:,}, "
          f"producer {args.producer}, {cores} cores available, load average {os.getloadavg()[0]:.2f}")

    def check(threads):
        sources = [source(p, args.producer, args.batch_rows) for p in parts]
        cpu = time.process_time()
        seconds, report = timed(lambda: qv.check_partitions_arrow(sources, CONTRACT, threads=threads))
        return seconds, time.process_time() - cpu, report

    def read(index):
        for view in views[index]:
            pc.sum(view)

    def read_cached(index):
        for view in cached[index]:
            pc.sum(view)

    ours, cpu_s, read_s, cached_s, reports = {}, {}, {}, {}, {}
    for _ in range(args.repeat):
        for threads in THREADS:
            seconds, cpu, reports[threads] = check(threads)
            ours[threads] = min(ours.get(threads, seconds), seconds)
            cpu_s[threads] = min(cpu_s.get(threads, cpu), cpu)
            read_s[threads] = min(read_s.get(threads, float("inf")), on_threads(threads, read))
            cached_s[threads] = min(cached_s.get(threads, float("inf")), on_threads(threads, read_cached))

    base = reports[1]
    print(f"{'threads':>7} {'seconds':>8} {'M rows/s':>9} {'GB/s':>6} {'speed-up':>8} {'goal':>5}       "
          f"{'CPU x':>5} {'read GB/s':>9} {'read x':>6} {'cached x':>8} {'bound':>5}  peak memory")
    for threads in THREADS:
        report = reports[threads]
        if report["violation_count"] != base["violation_count"]:
            print(f"WARNING: violation counts differ on {threads} threads")
        goal = 0.8 * min(threads, cores)
        speedup = ours[1] / ours[threads]
        read_rate = read_bytes / read_s[threads]
        cached_x = cached_s[1] / cached_s[threads]
        bound = min(cached_x, read_rate / (data_bytes / ours[1]))
        print(f"{threads:>7} {ours[threads]:8.3f} {rows / ours[threads] / 1e6:9.1f} "
              f"{data_bytes / ours[threads] / 1e9:6.2f} {speedup:8.2f} {goal:5.1f} "
              f"{'met   ' if speedup >= goal else 'MISSED'} {cpu_s[threads] / cpu_s[1]:5.2f} {read_rate / 1e9:9.2f} "
              f"{read_s[1] / read_s[threads]:6.2f} {cached_x:8.2f} {bound:5.2f}  "
              f"{report['metrics']['peak_memory_bytes']:,} of {report['resources']['max_memory_bytes']:,} bytes")
    expected = sum(expected_violations(p) for p in parts)
    if base["violation_count"] != expected:
        print(f"WARNING: pyarrow.compute counts {expected:,} violations")
    print(f"violations: {base['violation_count']:,}; load average at the end {os.getloadavg()[0]:.2f}")
    print("CPU x: the processor time of the call against one thread's (above 1: threads cost extra work or stalls)")
    print("read x / cached x: the speed-ups the machine gives threads streaming the same buffers from memory / "
          "summing data in their own caches; bound: the speed-up they leave ours")


if __name__ == "__main__":
    main()
