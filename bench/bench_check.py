"""check_arrow end to end against the tools a user would pick instead, on the same Arrow data in one run.

Run after the module is installed (or with QV_TEST_MODULE_DIR pointing at a build directory):
    .venv/bin/python bench/bench_check.py [--rows 10000000] [--repeat 3]

Data: `id` int64 (about 0.05% out of range, some repeats), `amount` float64 with 1% nulls and 0.1% NaN, `status`
short strings from 4 values (0.1% outside them), `code` short strings matching ^[A-Z]{2}-[0-9]+$ (0.1% not), `ts`
a microsecond timestamp (0.1% before its minimum).

(a) Column rules: not_null and min/max on `id`, min/max on `amount` (NaN refused) and `ts`, allowed on `status`,
    pattern on `code`. Peers compute the same violation counts: Polars on one thread, pyarrow.compute.
(b) The same contract with `unique` on `id` and `code`. Peers: Polars `n_unique` (one thread) and DuckDB
    `count(DISTINCT ...)` with `threads=1`, counting distinct values only. That comparison flatters the peers:
    ours evaluates the whole contract, they count two columns' distinct values. So the same peers are timed
    again doing our work in one query each (the violation counts of (a) and both distinct counts), and ours
    once more with `--large-memory` bytes (default 2 GiB), in which both hint-sized stores fit without spilling.

Ours is given the row count as `row_count_hint`, which only sets where the exact stores' buffers start (they double
while the memory limit allows and spill sorted runs only when it does not), and (b) is timed again without it, as a
new user would call it. Ours is timed from the call to the returned report (binding, compiling, the run and the
conversion of the report);
the native time of benchmark_check_arrow is printed beside it. Prints the best of `--repeat` runs for each side and
the ratios peer / ours (above 1: we are faster), and our peak memory against max_memory_bytes.
"""
import argparse
import datetime
import json
import os
import pathlib
import sys
import time

os.environ["POLARS_MAX_THREADS"] = "1"  # before polars is imported

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
if os.environ.get("QV_TEST_MODULE_DIR"):
    sys.path.insert(0, os.environ["QV_TEST_MODULE_DIR"])
import _quorvalent as qv  # noqa: E402
from bench_support import batches, low_bits, one_in, timed  # noqa: E402

STATUSES = ["active", "closed", "pending", "void"]
PATTERN = "^[A-Z]{2}-[0-9]+$"
ID_MAX = 1_000_000_000
AMOUNT_MAX = 10000.0
TS_MIN = datetime.datetime(2020, 1, 1)
TS_MIN_US = int((TS_MIN - datetime.datetime(1970, 1, 1)).total_seconds()) * 1_000_000
MAX_MEMORY = 536870912


def contract(unique):
    columns = {
        "id": {"not_null": True, "min": 0, "max": ID_MAX},
        "amount": {"min": 0, "max": AMOUNT_MAX},
        "status": {"allowed": STATUSES},
        "code": {"pattern": PATTERN},
        "ts": {"min": "2020-01-01T00:00:00Z"},
    }
    if unique:
        columns["id"]["unique"] = True
        columns["code"]["unique"] = True
    return json.dumps({"version": "quorvalent.contract.v2", "columns": columns})


def make_table(rows):
    ids = pc.if_else(one_in(rows, 2048), -1, low_bits(rows, 29))
    amount = pc.multiply(pc.cast(low_bits(rows, 20), pa.float64()), AMOUNT_MAX / 2**20)
    amount = pc.if_else(one_in(rows, 1024), 20000.0, amount)
    amount = pc.if_else(one_in(rows, 1024), float("nan"), amount)
    amount = pc.if_else(one_in(rows, 128), pa.scalar(None, pa.float64()), amount)
    status = pc.take(pa.array(STATUSES + ["bogus"]), pc.if_else(one_in(rows, 1024), 4, low_bits(rows, 2)))
    letters = pa.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    prefix = pc.binary_join_element_wise(pc.take(letters, pc.remainder(low_bits(rows, 8), 26)),
                                         pc.take(letters, pc.remainder(low_bits(rows, 8), 26)), "")
    code = pc.binary_join_element_wise(prefix, pc.cast(low_bits(rows, 20), pa.string()), "-")
    code = pc.if_else(one_in(rows, 1024), "bad code", code)
    ts = pc.add(pc.multiply(low_bits(rows, 30), 1_000_000), TS_MIN_US)
    ts = pc.if_else(one_in(rows, 1024), TS_MIN_US - 1, ts)
    ts = pc.cast(ts, pa.timestamp("us"))
    return pa.table({"id": ids, "amount": amount, "status": status, "code": code, "ts": ts}).combine_chunks()


def best(function, repeat):
    return min((timed(function) for _ in range(repeat)), key=lambda r: r[0])


def ours(table, document, batch_rows, hint=True, **limits):
    return qv.check_arrow(batches(table, batch_rows), document, row_count_hint=table.num_rows if hint else None,
                          **limits)


def ours_native(table, document, batch_rows):
    result = qv.benchmark_check_arrow(batches(table, batch_rows), document, row_count_hint=table.num_rows)
    return result["native_elapsed_ns"] / 1e9


def pyarrow_counts(table):
    ids, amount, status, code, ts = (table[c] for c in ("id", "amount", "status", "code", "ts"))
    total = ids.null_count
    total += pc.sum(pc.less(ids, 0)).as_py() or 0
    total += pc.sum(pc.greater(ids, ID_MAX)).as_py() or 0
    total += pc.sum(pc.is_nan(amount)).as_py() or 0
    total += pc.sum(pc.less(amount, 0.0)).as_py() or 0
    total += pc.sum(pc.greater(amount, AMOUNT_MAX)).as_py() or 0
    total += pc.sum(pc.invert(pc.is_in(status, value_set=pa.array(STATUSES)))).as_py() or 0
    total += pc.sum(pc.invert(pc.match_substring_regex(code, PATTERN))).as_py() or 0
    total += pc.sum(pc.less(ts, pa.scalar(TS_MIN, pa.timestamp("us")))).as_py() or 0
    return total


def polars_rules(pl):
    c = pl.col
    finite = c("amount").is_not_nan()  # Polars orders NaN above every number
    return [
        c("id").null_count().cast(pl.Int64).alias("a"),
        ((c("id") < 0) | (c("id") > ID_MAX)).sum().alias("b"),
        c("amount").is_nan().sum().alias("c"),
        (finite & ((c("amount") < 0) | (c("amount") > AMOUNT_MAX))).sum().alias("d"),
        (~c("status").is_in(STATUSES)).sum().alias("e"),
        (~c("code").str.contains(PATTERN)).sum().alias("f"),
        (c("ts") < TS_MIN).sum().alias("g"),
    ]


def polars_counts(pl, frame):
    return sum(v or 0 for v in frame.select(*polars_rules(pl)).row(0))


def polars_unique(pl, frame):
    return frame.select(pl.col("id").n_unique(), pl.col("code").n_unique()).row(0)


def polars_whole(pl, frame):
    """(violations of (a), distinct ids, distinct codes) in one select."""
    row = frame.select(*polars_rules(pl), pl.col("id").n_unique().alias("u1"),
                       pl.col("code").n_unique().alias("u2")).row(0)
    return sum(v or 0 for v in row[:-2]), row[-2], row[-1]


def duckdb_unique(con):
    return con.execute("SELECT count(DISTINCT id), count(DISTINCT code) FROM bench_table").fetchone()


def duckdb_whole(con):
    """(violations of (a), distinct ids, distinct codes) in one query."""
    statuses = ", ".join(f"'{s}'" for s in STATUSES)
    row = con.execute(f"""
        SELECT count(*) - count(id)
               + count_if(id < 0 OR id > {ID_MAX})
               + count_if(isnan(amount))
               + count_if(NOT isnan(amount) AND (amount < 0 OR amount > {AMOUNT_MAX}))
               + count_if(status NOT IN ({statuses}))
               + count_if(NOT regexp_matches(code, '{PATTERN}'))
               + count_if(ts < TIMESTAMP '{TS_MIN.isoformat(sep=" ")}'),
               count(DISTINCT id), count(DISTINCT code)
        FROM bench_table""").fetchone()
    return tuple(int(v) for v in row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--large-memory", type=int, default=2 << 30)
    args = parser.parse_args()
    import duckdb
    import polars as pl

    table = make_table(args.rows)
    frame = pl.from_arrow(table)
    con = duckdb.connect()
    con.execute("SET threads=1")
    con.register("bench_table", table)
    print(f"{args.rows:,} rows in batches of {args.batch_rows:,}; peers on one thread")

    rules = contract(unique=False)
    ours_s, report = best(lambda: ours(table, rules, args.batch_rows), args.repeat)
    native_s = min(ours_native(table, rules, args.batch_rows) for _ in range(args.repeat))
    pa_s, pa_count = best(lambda: pyarrow_counts(table), args.repeat)
    pl_s, pl_count = best(lambda: polars_counts(pl, frame), args.repeat)
    count = report["violation_count"]
    if not count == pa_count == pl_count:
        print(f"WARNING: violation counts differ: ours {count:,}, pyarrow {pa_count:,}, polars {pl_count:,}")
    print(f"\n(a) column rules: {count:,} violations")
    print(f"  quorvalent check_arrow : {ours_s:8.3f} s (native {native_s:.3f} s), peak memory "
          f"{report['metrics']['peak_memory_bytes']:,} of {MAX_MEMORY:,} bytes")
    print(f"  pyarrow.compute        : {pa_s:8.3f} s   ratio {pa_s / ours_s:.2f}")
    print(f"  polars (1 thread)      : {pl_s:8.3f} s   ratio {pl_s / ours_s:.2f}")
    print(f"  fastest peer / ours    : {min(pa_s, pl_s) / ours_s:.2f} (goal >= 1)")

    unique = contract(unique=True)
    ours_s, report = best(lambda: ours(table, unique, args.batch_rows), args.repeat)
    native_s = min(ours_native(table, unique, args.batch_rows) for _ in range(args.repeat))
    pl_s, pl_distinct = best(lambda: polars_unique(pl, frame), args.repeat)
    dd_s, dd_distinct = best(lambda: duckdb_unique(con), args.repeat)
    duplicates = report["violation_count"] - count
    expected = (args.rows - dd_distinct[0]) + (args.rows - dd_distinct[1])  # no nulls in either column
    if duplicates != expected or tuple(pl_distinct) != tuple(dd_distinct):
        print(f"WARNING: duplicates {duplicates:,}, expected {expected:,} from DuckDB {dd_distinct}, "
              f"Polars {pl_distinct}")
    metrics = report["metrics"]
    print(f"\n(b) with unique on id and code: {duplicates:,} duplicate values")
    print(f"  quorvalent check_arrow : {ours_s:8.3f} s (native {native_s:.3f} s), peak memory "
          f"{metrics['peak_memory_bytes']:,} of {MAX_MEMORY:,} bytes, spilled {metrics['spill_bytes']:,} bytes "
          f"in {metrics['exact_runs']} runs")
    print(f"  polars n_unique        : {pl_s:8.3f} s   ratio {pl_s / ours_s:.2f}")
    print(f"  duckdb count(DISTINCT) : {dd_s:8.3f} s   ratio {dd_s / ours_s:.2f}")
    print(f"  fastest peer / ours    : {min(pl_s, dd_s) / ours_s:.2f} (goal >= 0.67)")
    nohint_s, nohint = best(lambda: ours(table, unique, args.batch_rows, hint=False), args.repeat)
    if nohint["violation_count"] != report["violation_count"]:
        print(f"WARNING: without the hint {nohint['violation_count']:,} violations")
    print(f"  without row_count_hint : {nohint_s:8.3f} s, {nohint['metrics']['exact_runs']} runs; "
          f"fastest peer / ours {min(pl_s, dd_s) / nohint_s:.2f}")

    large_s, large = best(lambda: ours(table, unique, args.batch_rows, max_memory_bytes=args.large_memory),
                          args.repeat)
    plw_s, pl_whole = best(lambda: polars_whole(pl, frame), args.repeat)
    ddw_s, dd_whole = best(lambda: duckdb_whole(con), args.repeat)
    if not pl_whole == dd_whole == (count, *dd_distinct) or large["violation_count"] != report["violation_count"]:
        print(f"WARNING: whole-contract counts differ: Polars {pl_whole}, DuckDB {dd_whole}, ours {count:,} "
              f"with {dd_distinct}, ours with more memory {large['violation_count']:,}")
    metrics = large["metrics"]
    print(f"\n(b) peers doing our work: the violations of (a) and both distinct counts in one query")
    print(f"  polars, one select     : {plw_s:8.3f} s   ratio {plw_s / ours_s:.2f}")
    print(f"  duckdb, one query      : {ddw_s:8.3f} s   ratio {ddw_s / ours_s:.2f}")
    print(f"  fastest peer / ours    : {min(plw_s, ddw_s) / ours_s:.2f}")
    print(f"  quorvalent check_arrow, max_memory_bytes {args.large_memory:,}: {large_s:.3f} s, peak memory "
          f"{metrics['peak_memory_bytes']:,}, spilled {metrics['spill_bytes']:,} bytes; "
          f"fastest peer / ours {min(plw_s, ddw_s) / large_s:.2f}")


if __name__ == "__main__":
    main()
