"""What the benchmarks against pyarrow.compute share: random columns built with pyarrow, the batch stream, and
the best-of-N comparison of the two sides with its printed ratio."""
import argparse
import os
import time

import pyarrow as pa
import pyarrow.compute as pc


def random_u64(rows):
    return pa.Array.from_buffers(pa.uint64(), rows, [None, pa.py_buffer(os.urandom(8 * rows))])


def low_bits(rows, bits):
    return pc.cast(pc.bit_wise_and(random_u64(rows), pa.scalar(2**bits - 1, pa.uint64())), pa.int64())


def one_in(rows, power_of_two):
    """A mask with about one set value in `power_of_two`."""
    return pc.equal(low_bits(rows, power_of_two.bit_length() - 1), 0)


def batches(table, batch_rows):
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=batch_rows))


def timed(run):
    """(seconds, result of run())."""
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def compare_sides(rows, repeat, label, ours, theirs):
    """Runs both sides `repeat` times, each returning a violation count, and prints the best times and ratio."""
    ours_s, ours_count = min(timed(ours) for _ in range(repeat))
    theirs_s, theirs_count = min(timed(theirs) for _ in range(repeat))
    if ours_count != theirs_count:
        print(f"WARNING: violation counts differ: ours {ours_count:,}, pyarrow {theirs_count:,}")
    print(f"violations: {ours_count:,}")
    print(f"{label:<20}: {ours_s:8.3f} s  {rows / ours_s / 1e6:8.1f} M rows/s")
    print(f"{'pyarrow.compute':<20}: {theirs_s:8.3f} s  {rows / theirs_s / 1e6:8.1f} M rows/s")
    print(f"ratio pyarrow / ours: {theirs_s / ours_s:.2f}")


def run_benchmark(doc, make_table, what, label, ours, theirs):
    """The command line shared by the batch benchmarks (--rows, --batch-rows, --repeat), then the comparison of
    ours(table, batch_rows) with theirs(table)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    table = make_table(args.rows)
    print(f"{args.rows:,} rows in batches of {args.batch_rows:,}, {what}, one thread")
    compare_sides(args.rows, args.repeat, label, lambda: ours(table, args.batch_rows), lambda: theirs(table))
