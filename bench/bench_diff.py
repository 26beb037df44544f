"""Diff throughput: diff_arrow over two tables of --rows rows that differ in 1% of their keys (a third of those
added, a third removed, a third changed), against Polars computing the same added, removed and changed counts
with anti-joins and an inner join, on one thread.

Run after the test command has built and installed the module:
    POLARS_MAX_THREADS=1 .venv/bin/python bench/bench_diff.py [--rows 10000000] [--strategy both] [--repeat 1]
Prints rows per second (rows of both sides over the CPU time of the call, all threads of the process counted, so
a busy machine does not distort the ratio), the ratio ours / Polars (higher is
better for us), and the call's peak memory and temporary bytes. The in-memory diff runs with a memory limit
large enough for both sides; the partitioned diff runs with a tenth of the in-memory peak, and its wall time is
printed beside Polars' (the partition files' writes and reads count there, not in CPU time). With --repeat N
each time is the least of N calls, Polars' and ours in turn, which a shared machine's noise moves less than a
single call.
"""
import argparse
import os
import time

os.environ.setdefault("POLARS_MAX_THREADS", "1")

import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

import _quorvalent as qv  # noqa: E402


def tables(rows):
    """before: ids 0..rows-1; after drops the first 1/300 of them, changes the next 1/300 and adds as many new."""
    step = rows // 300
    ids = pa.array(range(rows), pa.int64())
    before = pa.table({
        "id": ids,
        "amount": pc.divide(pc.cast(ids, pa.float64()), 7.0),
        "label": pc.binary_join_element_wise("item-", pc.cast(pc.bit_wise_and(ids, 4095), pa.string()), ""),
        "qty": pc.bit_wise_and(ids, 63),
    })
    kept = before.slice(step)
    changed_mask = pc.less(kept.column("id"), 2 * step)
    amount = pc.if_else(changed_mask, pc.add(kept.column("amount"), 1.0), kept.column("amount"))
    kept = kept.set_column(1, "amount", amount)
    new_ids = pa.array(range(rows, rows + step), pa.int64())
    added = pa.table({
        "id": new_ids,
        "amount": pc.divide(pc.cast(new_ids, pa.float64()), 7.0),
        "label": pc.binary_join_element_wise("item-", pc.cast(pc.bit_wise_and(new_ids, 4095), pa.string()), ""),
        "qty": pc.bit_wise_and(new_ids, 63),
    })
    after = pa.concat_tables([kept, added]).combine_chunks()
    return before.combine_chunks(), after, (step, step, step)


def polars_counts(before, after):
    start, wall = time.process_time(), time.perf_counter()
    b = pl.from_arrow(before)
    a = pl.from_arrow(after)
    added = a.join(b, on="id", how="anti").height
    removed = b.join(a, on="id", how="anti").height
    both = a.join(b, on="id", how="inner", suffix="_b")
    changed = both.filter(
        (pl.col("amount") != pl.col("amount_b")) | (pl.col("label") != pl.col("label_b"))
        | (pl.col("qty") != pl.col("qty_b"))
    ).height
    return (added, removed, changed), time.process_time() - start, time.perf_counter() - wall


def ours(before, after, **kwargs):
    start, wall = time.process_time(), time.perf_counter()
    result = qv.diff_arrow(before.to_reader(max_chunksize=65536), after.to_reader(max_chunksize=65536), ["id"],
                           **kwargs)
    elapsed = time.process_time() - start
    return result, elapsed, time.perf_counter() - wall


def least(calls):
    """The call with the least CPU time and, apart, the least wall time of the calls made."""
    best = min(calls, key=lambda call: call[1])
    return best[0], best[1], min(call[2] for call in calls)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--strategy", choices=("memory", "partitioned", "both"), default="both")
    parser.add_argument("--repeat", type=int, default=1, help="calls per figure, the least kept (default 1)")
    args = parser.parse_args()
    before, after, expected = tables(args.rows)
    total_rows = before.num_rows + after.num_rows
    print(f"{before.num_rows} rows before, {after.num_rows} after; expected added/removed/changed {expected}"
          f"; least of {args.repeat} call(s)")
    strategies = ["memory", "partitioned"] if args.strategy == "both" else [args.strategy]
    polars_calls, our_calls = [], {strategy: [] for strategy in strategies}
    # The partitioned diff's limit is a tenth of the in-memory peak, taken from the first in-memory call.
    in_memory_peak = None
    for _ in range(args.repeat):
        polars_calls.append(polars_counts(before, after))
        for strategy in our_calls:
            if strategy == "memory":
                call = ours(before, after, spill="never", max_memory_bytes=64 << 30)
                in_memory_peak = in_memory_peak or call[0]["metrics"]["peak_memory_bytes"]
            else:
                limit = (in_memory_peak or 8 << 30) // 10
                call = ours(before, after, spill="auto", max_memory_bytes=limit, max_temp_bytes=64 << 30)
            assert (call[0]["added_count"], call[0]["removed_count"], call[0]["changed_count"]) == expected
            our_calls[strategy].append(call)
    counts, polars_seconds, polars_wall = least(polars_calls)
    assert counts == expected, counts
    polars_rate = total_rows / polars_seconds
    print(f"polars joins          {polars_rate / 1e6:7.2f} M rows/s ({polars_seconds:6.2f} s)")

    if "memory" in our_calls:
        result, seconds, _ = least(our_calls["memory"])
        m = result["metrics"]
        rate = total_rows / seconds
        print(f"diff_arrow in memory  {rate / 1e6:7.2f} M rows/s ({seconds:6.2f} s)   ratio {rate / polars_rate:5.2f}"
              f"   peak memory {m['peak_memory_bytes'] / 2**20:8.1f} MiB   temp {m['temp_bytes']} bytes")
    if "partitioned" in our_calls:
        result, seconds, wall = least(our_calls["partitioned"])
        m = result["metrics"]
        rate = total_rows / seconds
        print(f"diff_arrow partitioned {rate / 1e6:6.2f} M rows/s ({seconds:6.2f} s)   ratio {rate / polars_rate:5.2f}"
              f"   memory limit {limit / 2**20:.1f} MiB, peak {m['peak_memory_bytes'] / 2**20:8.1f} MiB"
              f"   temp {m['temp_bytes'] / 2**20:.1f} MiB")
        print(f"  wall time: ours {wall:6.2f} s, polars {polars_wall:6.2f} s, ratio polars / ours "
              f"{polars_wall / wall:5.2f}")


if __name__ == "__main__":
    main()
