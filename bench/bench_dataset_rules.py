"""Exact-state rules (`unique`, `composite_unique`, a reference rule) against the queries a user would write instead,
on the same Arrow data in one run, peers on one thread.

Run after the module is installed (or with QV_TEST_MODULE_DIR pointing at a build directory):
    .venv/bin/python bench/bench_dataset_rules.py [--rows 4000000 10000000] [--repeat 3] [--scaling 2000000 16000000]
        [--text-scaling 2000000 16000000] [--tpch 1]

No `row_count_hint` is given anywhere: what a new user writes. Each case runs at the default limits and again with
`max_memory_bytes` = 64 MiB (`--small-memory`). Cases:
- unique: `unique` on an int64 column (random below 2^29, so some repeats) and a text column ("AB-123456" codes)
  against Polars `is_duplicated` on both columns, and against Polars `n_unique` on both (which counts the same
  repeats and lists no row);
- composite: `composite_unique` on (int64, int32) against DuckDB `GROUP BY a, b HAVING count(*) > 1`;
- reference: a reference rule from the rows' int64 key to a reference dataset of a quarter as many distinct keys
  (some keys of the rows absent from it) against DuckDB counting the distinct absent keys with `NOT IN`.
Every case checks that ours and the peer agree on the counts. Prints the best of `--repeat` runs, the ratio
peer / ours (above 1: we are faster), and our report's exact_runs, spill_bytes and peak_memory_bytes.

`--scaling` times `unique` on the int64 column alone at 64 MiB over growing row counts and prints the time per row
against the first (the goal is a flat line: no work that grows faster than the rows).

`--text-scaling` times the unique case (the int64 and the text column) over growing row counts at each of
`--memories` (default: 64 MiB and the default 512 MiB), and prints the time per row against the first count's at
the same memory, and each count's time at the larger memory against the smaller (the goal: more memory is never
slower).

`--tpch SF` times a reference rule shaped like TPC-H's `l_orderkey` -> `o_orderkey` at scale factor SF (1.5 M
orders a factor, their keys as dbgen spreads them, eight of every 32; one to seven lines an order, in order-key
order, as dbgen writes them) against DuckDB's anti join counting the distinct line keys no order has (there are
none, as in TPC-H), at the default limits and at 64 MiB.

The peak resident memory of these calls, and of the other calls that spill, is bench_peak_memory.py's.
"""
import argparse
import json
import os
import sys

os.environ["POLARS_MAX_THREADS"] = "1"  # before polars is imported

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

if os.environ.get("QV_TEST_MODULE_DIR"):
    sys.path.insert(0, os.environ["QV_TEST_MODULE_DIR"])
import _quorvalent as qv  # noqa: E402
from bench_support import batches, low_bits, timed  # noqa: E402

MIB = 1 << 20
BATCH_ROWS = 65536


def make_table(rows):
    letters = pa.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    prefix = pc.binary_join_element_wise(pc.take(letters, pc.remainder(low_bits(rows, 8), 26)),
                                         pc.take(letters, pc.remainder(low_bits(rows, 8), 26)), "")
    code = pc.binary_join_element_wise(prefix, pc.cast(low_bits(rows, 22), pa.string()), "-")
    return pa.table({
        "id": low_bits(rows, 29),
        "code": code,
        "a": low_bits(rows, 22),
        "b": pc.cast(low_bits(rows, 4), pa.int32()),
    }).combine_chunks()


def make_reference(rows):
    keys = rows // 4
    # The rows' keys lie in [0, keys * 5 / 4): about a fifth of them are absent from the reference.
    checked = pa.table({"id": pc.remainder(low_bits(rows, 40), pa.scalar(keys * 5 // 4, pa.int64()))})
    reference = pa.table({"ref_id": pa.array(range(keys), pa.int64())})
    return checked, reference


def contract(columns=None, rules=None):
    document = {"version": "quorvalent.contract.v2", "columns": columns or {}}
    if rules:
        document["dataset_rules"] = rules
    return json.dumps(document)


UNIQUE = contract({"id": {"unique": True}, "code": {"unique": True}})
UNIQUE_ID = contract({"id": {"unique": True}})
COMPOSITE = contract(rules={"composite_unique": [{"name": "ab", "columns": ["a", "b"]}]})
REFERENCE = contract(rules={"references": [{"name": "fk", "columns": ["id"], "reference": "dim",
                                            "reference_columns": ["ref_id"]}]})


def ours(table, document, memory, reference=None):
    options = {} if memory is None else {"max_memory_bytes": memory}
    if reference is not None:
        options["references"] = [("dim", batches(reference, BATCH_ROWS))]
    return qv.check_arrow(batches(table, BATCH_ROWS), document, **options)


def best(function, repeat):
    return min((timed(function) for _ in range(repeat)), key=lambda r: r[0])


def polars_n_unique(pl, frame):
    return frame.select(pl.col("id").n_unique(), pl.col("code").n_unique()).row(0)


def polars_duplicated(pl, frame):
    row = frame.select(pl.col("id").is_duplicated().sum(), pl.col("code").is_duplicated().sum()).row(0)
    return tuple(row)


def duckdb_composite(con):
    return con.execute("SELECT count(*), sum(n) FROM (SELECT count(*) AS n FROM bench_table GROUP BY a, b "
                       "HAVING count(*) > 1)").fetchone()


def duckdb_missing(con):
    return con.execute("SELECT count(DISTINCT id) FROM checked WHERE id NOT IN (SELECT ref_id FROM dim)").fetchone()[0]


def describe(report):
    m = report["metrics"]
    return (f"runs {m['exact_runs']:>3}, spilled {m['spill_bytes'] / MIB:7.1f} MiB, "
            f"peak memory {m['peak_memory_bytes'] / MIB:6.1f} MiB")


def line(label, ours_s, peer_name, peer_s, report, goal):
    print(f"  {label:<28} ours {ours_s:7.3f} s  {peer_name} {peer_s:7.3f} s  ratio {peer_s / ours_s:5.2f} "
          f"(goal >= {goal})  {describe(report)}")


def run_cases(rows, repeat, small_memory):
    import duckdb
    import polars as pl

    table = make_table(rows)
    frame = pl.from_arrow(table)
    checked, reference = make_reference(rows)
    con = duckdb.connect()
    con.execute("SET threads=1")
    con.register("bench_table", table)
    con.register("checked", checked)
    con.register("dim", reference)
    print(f"\n{rows:,} rows in batches of {BATCH_ROWS:,}, no row_count_hint; peers on one thread")

    pl_s, (dup_ids, dup_codes) = best(lambda: polars_duplicated(pl, frame), repeat)
    pln_s, distinct = best(lambda: polars_n_unique(pl, frame), repeat)
    expected_unique = 2 * rows - distinct[0] - distinct[1]
    dd_s, (groups, grouped_rows) = best(lambda: duckdb_composite(con), repeat)
    expected_composite = int(grouped_rows or 0) - groups
    ddr_s, missing = best(lambda: duckdb_missing(con), repeat)
    for memory, goal_scale in ((None, 1.0), (small_memory, None)):
        name = "default limits" if memory is None else f"max_memory_bytes {memory / MIB:.0f} MiB"
        print(f" {name}")
        s, report = best(lambda: ours(table, UNIQUE, memory), repeat)
        if report["violation_count"] != expected_unique:
            print(f"WARNING: unique found {report['violation_count']:,}, expected {expected_unique:,}")
        line(f"unique id, code", s, "polars is_duplicated", pl_s, report, 1.2 if goal_scale else 0.5)
        line(f"unique id, code", s, "polars n_unique", pln_s, report, 1.2 if goal_scale else 0.5)
        s, report = best(lambda: ours(table, COMPOSITE, memory), repeat)
        if report["violation_count"] != expected_composite:
            print(f"WARNING: composite found {report['violation_count']:,}, expected {expected_composite:,}")
        line("composite_unique (a, b)", s, "duckdb GROUP BY", dd_s, report, 0.8 if goal_scale else 0.5)
        s, report = best(lambda: ours(checked, REFERENCE, memory, reference), repeat)
        found = report["references"][0]["missing_distinct_keys"]
        if found != missing:
            print(f"WARNING: reference found {found:,} missing keys, DuckDB {missing:,}")
        line("reference (1/4 as many keys)", s, "duckdb NOT IN", ddr_s, report, 0.8 if goal_scale else 0.5)
    print(f"  (polars is_duplicated {dup_ids:,} and {dup_codes:,} rows; ours counts the repeats)")


def run_scaling(counts, repeat, memory):
    print(f"\nunique on the int64 column at max_memory_bytes {memory / MIB:.0f} MiB, no hint")
    first = None
    for rows in counts:
        table = pa.table({"id": low_bits(rows, 40)})
        s, report = best(lambda: ours(table, UNIQUE_ID, memory), repeat)
        per_row = s / rows
        first = first or per_row
        print(f"  {rows:>12,} rows  {s:8.3f} s  {per_row * 1e9:6.1f} ns/row  x {per_row / first:4.2f} "
              f"of the first (goal <= 1.5)  {describe(report)}")
        del table


def run_text_scaling(counts, repeat, memories):
    print(f"\nunique on the int64 and the text column, no hint; time per row against the first count's")
    times = {}
    for rows in counts:
        table = make_table(rows).select(["id", "code"])
        for memory in memories:
            s, report = best(lambda: ours(table, UNIQUE, memory), repeat)
            times[rows, memory] = s
            per_row = s / rows
            first = times[counts[0], memory] / counts[0]
            print(f"  {rows:>12,} rows at {memory / MIB:5.0f} MiB  {s:8.3f} s  {per_row * 1e9:6.1f} ns/row  "
                  f"x {per_row / first:4.2f} of the first (goal <= 1.5)  {describe(report)}")
        for smaller, larger in zip(memories, memories[1:]):
            print(f"  {rows:>12,} rows: {larger / MIB:.0f} MiB takes x {times[rows, larger] / times[rows, smaller]:4.2f}"
                  f" the time of {smaller / MIB:.0f} MiB (goal <= 1, within noise)")
        del table


def make_tpch(scale):
    orders = int(1_500_000 * scale)
    index = pa.array(range(orders), pa.int64())
    order_keys = pc.add(pc.add(pc.multiply(pc.divide(index, 8), 32), pc.bit_wise_and(index, 7)), 1)
    lines = pc.add(pc.remainder(low_bits(orders, 16), 7), 1)
    offsets = pc.subtract(pc.cumulative_sum(lines), lines)
    total = pc.sum(lines).as_py()
    offsets = pa.concat_arrays([pc.cast(offsets, pa.int32()), pa.array([total], pa.int32())])
    parents = pc.list_parent_indices(pa.ListArray.from_arrays(offsets, pa.nulls(total, pa.int8())))
    return pa.table({"l_orderkey": pc.take(order_keys, parents)}), pa.table({"o_orderkey": order_keys})


TPCH = contract(rules={"references": [{"name": "lineitem_order", "columns": ["l_orderkey"], "reference": "orders",
                                       "reference_columns": ["o_orderkey"]}]})


def run_tpch(scale, repeat, memories):
    import duckdb

    lineitem, orders = make_tpch(scale)
    con = duckdb.connect()
    con.execute("SET threads=1")
    con.register("lineitem", lineitem)
    con.register("orders", orders)
    print(f"\nTPC-H-shaped reference rule at scale factor {scale}: {lineitem.num_rows:,} lines, "
          f"{orders.num_rows:,} orders; DuckDB on one thread")
    dd_s, missing = best(lambda: con.execute(
        "SELECT count(DISTINCT l_orderkey) FROM lineitem WHERE NOT EXISTS "
        "(SELECT 1 FROM orders WHERE o_orderkey = l_orderkey)").fetchone()[0], repeat)
    for memory in memories:
        s, report = best(lambda: qv.check_arrow(batches(lineitem, BATCH_ROWS), TPCH, max_memory_bytes=memory,
                                                references=[("orders", batches(orders, BATCH_ROWS))]), repeat)
        found = report["references"][0]["missing_distinct_keys"]
        if found != missing:
            print(f"WARNING: reference found {found:,} missing keys, DuckDB {missing:,}")
        line(f"l_orderkey at {memory / MIB:.0f} MiB", s, "duckdb anti join", dd_s, report,
             1.0 if memory == max(memories) else 0.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="*", default=[4_000_000, 10_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--small-memory", type=int, default=64 * MIB)
    parser.add_argument("--scaling", type=int, nargs="*", default=[])
    parser.add_argument("--text-scaling", type=int, nargs="*", default=[])
    parser.add_argument("--memories", type=int, nargs="*", default=[64 * MIB, 512 * MIB])
    parser.add_argument("--tpch", type=float, default=None)
    args = parser.parse_args()
    for rows in args.rows:
        run_cases(rows, args.repeat, args.small_memory)
    if args.scaling:
        run_scaling(args.scaling, args.repeat, args.small_memory)
    if args.text_scaling:
        run_text_scaling(args.text_scaling, args.repeat, args.memories)
    if args.tpch:
        run_tpch(args.tpch, args.repeat, args.memories)


if __name__ == "__main__":
    main()
