"""Column profiles and draft contracts: profile_arrow and suggest_arrow with exact distinct counts against Polars
(one thread) computing the same figures over the same Arrow data.

Run after the test command has installed the module:
    POLARS_MAX_THREADS=1 .venv/bin/python bench/bench_profile.py [--rows 10000000] [--repeat 3] [--only NAME]
Data: four columns of --rows rows in batches of 65,536: a random Int64, a random Float64, a Utf8 of 4 values and
a Utf8 of random integers below --rows written as text (about 63% of the rows distinct). Cases: profile_arrow with
distinct="exact" without and with row_count_hint, suggest_arrow with infer_uniqueness and infer_categories
without and with the hint, profile_arrow with distinct="none" for the cost of the pass itself, and the exact
profile under a quarter of the default memory, where the distinct values no longer fit and spill (what a table
of three times the rows meets under the default). Every other call runs under the default limits (512 MiB of
memory, 4 GiB of temporary storage). Polars converts the table
(pl.from_arrow, timed) and computes per column its null and non-null counts, the exact number of distinct non-null
values and, for the numeric columns, min and max. Times are CPU seconds of the process (time.process_time, which
counts the kernel's work for the spill files too); the sides alternate --repeat times and the medians are
compared. Prints per case our median, Polars' median and the ratio Polars / ours (above 1: we are faster), and
checks that both sides found the same figures.
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("POLARS_MAX_THREADS", "1")

import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

import _quorvalent as qv  # noqa: E402

BATCH_ROWS = 65536
NUMERIC = ("id", "amount")


def random_int64(rows):
    return pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(os.urandom(8 * rows))])


def table(rows):
    ids = random_int64(rows)
    below = pc.abs(pc.remainder(random_int64(rows), pa.scalar(rows, pa.int64())))
    return pa.table({
        "id": ids,
        "amount": pc.divide(pc.cast(pc.bit_wise_and(ids, 2**52 - 1), pa.float64()), 1024.0),
        "state": pc.take(pa.array(["new", "open", "closed", "archived"]), pc.bit_wise_and(ids, 3)),
        "code": pc.cast(below, pa.string()),
    })


def polars_figures(data):
    """Per column (null count, non-null count, distinct non-null values, min, max or None)."""
    frame = pl.from_arrow(data)
    exprs = []
    for name in frame.columns:
        col = pl.col(name)
        exprs += [col.null_count().alias(f"{name}/nulls"), col.count().alias(f"{name}/values"),
                  col.drop_nulls().n_unique().alias(f"{name}/distinct")]
        if name in NUMERIC:
            exprs += [col.min().alias(f"{name}/min"), col.max().alias(f"{name}/max")]
    row = frame.select(exprs).row(0, named=True)
    return [(row[f"{n}/nulls"], row[f"{n}/values"], row[f"{n}/distinct"], row.get(f"{n}/min"), row.get(f"{n}/max"))
            for n in frame.columns]


def profile_figures(data, **kwargs):
    result = qv.profile_arrow(data.to_reader(max_chunksize=BATCH_ROWS), **kwargs)
    return [(c["null_count"], c["non_null_count"], c["distinct_count"], c["min"], c["max"]) for c in result["columns"]]


def profile_view(figures, exact):
    """The Polars figures as the profile shows them: extremes as the nearest doubles."""
    return [(nulls, values, distinct if exact else None, None if lo is None else float(lo),
             None if hi is None else float(hi)) for nulls, values, distinct, lo, hi in figures]


def suggest_figures(data, **kwargs):
    """What the draft shows of the same figures: not_null, distinct_ratio and the extremes (as bounds with the
    default tolerance 0; the random columns are not monotonic)."""
    draft = qv.suggest_arrow(data.to_reader(max_chunksize=BATCH_ROWS), infer_uniqueness=True, infer_categories=True,
                             **kwargs)
    unique = draft["dataset_rules"].get("distinct_ratio", {})
    return {name: (rule.get("not_null", False), name in unique, rule.get("min"), rule.get("max"))
            for name, rule in draft["columns"].items()}


def suggest_view(figures, rows, names):
    """The Polars figures as the draft shows them."""
    return {name: (nulls == 0 and rows > 0, distinct == rows, lo, hi)
            for name, (nulls, _, distinct, lo, hi) in zip(names, figures)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", help="run only the cases whose name contains this text")
    args = parser.parse_args()
    data = table(args.rows)
    names = data.column_names
    hint = {"row_count_hint": args.rows}
    cases = [
        ("profile exact", lambda: profile_figures(data, distinct="exact")),
        ("profile exact, hint", lambda: profile_figures(data, distinct="exact", **hint)),
        ("suggest unique+categories", lambda: suggest_figures(data)),
        ("suggest unique+categories, hint", lambda: suggest_figures(data, **hint)),
        ("profile none (the pass)", lambda: profile_figures(data, distinct="none")),
        ("profile exact, 128 MiB (spills)",
         lambda: profile_figures(data, distinct="exact", max_memory_bytes=128 << 20)),
    ]
    if args.only:
        cases = [case for case in cases if args.only in case[0]]
    print(f"{args.rows:,} rows x {len(names)} columns in batches of {BATCH_ROWS:,}, one thread")

    def timed(run):
        start = time.process_time()
        result = run()
        return time.process_time() - start, result

    theirs, ours = [], {name: [] for name, _ in cases}
    expected = None
    for _ in range(args.repeat):
        seconds, expected = timed(lambda: polars_figures(data))
        theirs.append(seconds)
        for name, run in cases:
            seconds, got = timed(run)
            ours[name].append(seconds)
            if name.startswith("suggest"):
                assert got == suggest_view(expected, args.rows, names), (name, got)
            else:
                assert got == profile_view(expected, "exact" in name), (name, got)
    polars_s = statistics.median(theirs)
    print(f"  {'polars (from_arrow, counts, n_unique, min/max)':<48} {polars_s:7.2f} s")
    for name, _ in cases:
        seconds = statistics.median(ours[name])
        print(f"  {name:<48} {seconds:7.2f} s   polars / ours {polars_s / seconds:5.2f}")


if __name__ == "__main__":
    main()
