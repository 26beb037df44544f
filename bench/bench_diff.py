"""Diff speed and memory: diff_arrow against DuckDB (a full outer join counting added, removed and changed rows, on
one thread under the same memory_limit, its temporary directory on the same disk as ours) and Polars (anti-joins
and an inner join, one thread), each call in a fresh process.

Run after the test command has built and installed the module, pinned to a few cores:
    POLARS_MAX_THREADS=1 taskset -c 6-9 .venv/bin/python bench/bench_diff.py [--rows 4000000 10000000]
        [--cases default 64mib never lineitem 8mib] [--base DIR]
Tables: an int64 key, a float64, a short text and an int64; `after` drops 1 % of the keys, changes the float of
another 1 % and adds 1 % new keys ("lineitem": 6 M rows of 16 lineitem-like columns under a two-column key, the
same changes). Cases, each against DuckDB's time under the memory limit named:
  default   the default call (max_memory_bytes 512 MiB, no hints: partitioned)   DuckDB at 512 MiB, goal 0.8 x
  64mib     max_memory_bytes 64 MiB                                              DuckDB at 64 MiB, goal 0.5 x
  never     spill="never" within 2 x the inputs' Arrow bytes (its peak then is)  DuckDB at 512 MiB, goal 1.0 x
  lineitem  the default call on the lineitem-like table                          DuckDB at 512 MiB, goal 0.8 x
  8mib      4 M rows under 8 MiB (only the counts are compared)
(64mib and 8mib also give max_temp_bytes 64 GiB; the other cases keep every other limit at its default.)
Speed ratios are DuckDB's wall time over ours (higher is better for us), each the fastest of --repeat calls (3) in
fresh processes taken in turn. --base DIR also times the module built in DIR (a build of an older commit) for a
before/after table. Every engine's counts must agree. "parts" is the partition files the call wrote.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
HERE = pathlib.Path(__file__).resolve().parent
GOALS = {"default": 0.8, "64mib": 0.5, "never": 1.0, "lineitem": 0.8}
DUCK_MEMORY = {"default": 512 * MIB, "64mib": 64 * MIB, "never": 512 * MIB, "lineitem": 512 * MIB}


def changed_pair(before, key_names, make_rows, change_column):
    """after: before less its first 1 % of rows, the next 1 % with `change_column` raised by one, and 1 % rows
    made new by make_rows(first, count)."""
    import pyarrow as pa
    import pyarrow.compute as pc
    rows = before.num_rows
    step = max(rows // 100, 1)
    kept = before.slice(step)
    index = kept.schema.get_field_index(change_column)
    column = kept.column(index)
    changed = pa.concat_arrays([pc.add(column.slice(0, step).combine_chunks(), 1),
                                column.slice(step).combine_chunks()]).cast(column.type)
    kept = kept.set_column(index, change_column, changed)
    after = pa.concat_tables([kept, make_rows(rows, step)]).combine_chunks()
    return before.combine_chunks(), after, (step, step, step)


def simple_rows(first, count):
    import pyarrow as pa
    import pyarrow.compute as pc
    ids = pa.array(range(first, first + count), pa.int64())
    return pa.table({
        "id": ids,
        "amount": pc.divide(pc.cast(ids, pa.float64()), 7.0),
        "label": pc.binary_join_element_wise("item-", pc.cast(pc.bit_wise_and(ids, 4095), pa.string()), ""),
        "qty": pc.bit_wise_and(ids, 63),
    })


def tables(rows):
    """The int64-key tables: before holds ids 0 .. rows - 1."""
    return changed_pair(simple_rows(0, rows), ["id"], simple_rows, "amount")


def lineitem_rows(first, count):
    import pyarrow as pa
    import pyarrow.compute as pc
    ids = pa.array(range(first, first + count), pa.int64())

    def pick(values, k):
        return pc.take(pa.array(values), pc.cast(pc.bit_wise_and(pc.multiply(ids, k), len(values) - 1), pa.int64()))

    quantity = pc.cast(pc.add(pc.bit_wise_and(pc.multiply(ids, 40503), 31), 1), pa.float64())
    ship = pc.add(pc.bit_wise_and(pc.multiply(ids, 97), 2047), 8000)
    return pa.table({
        "l_orderkey": pc.shift_right(ids, 2),
        "l_linenumber": pc.cast(pc.add(pc.bit_wise_and(ids, 3), 1), pa.int32()),
        "l_partkey": pc.bit_wise_and(pc.multiply(ids, 2654435761), (1 << 18) - 1),
        "l_suppkey": pc.bit_wise_and(pc.multiply(ids, 40503), 8191),
        "l_quantity": quantity,
        "l_extendedprice": pc.multiply(quantity, 901.25),
        "l_discount": pc.divide(pc.cast(pc.bit_wise_and(ids, 7), pa.float64()), 100.0),
        "l_tax": pc.divide(pc.cast(pc.bit_wise_and(pc.shift_right(ids, 3), 7), pa.float64()), 100.0),
        "l_returnflag": pick(["A", "N", "R", "N"], 7),
        "l_linestatus": pick(["F", "O"], 3),
        "l_shipdate": pc.cast(pc.cast(ship, pa.int32()), pa.date32()),
        "l_commitdate": pc.cast(pc.cast(pc.add(ship, 30), pa.int32()), pa.date32()),
        "l_receiptdate": pc.cast(pc.cast(pc.add(ship, pc.bit_wise_and(ids, 15)), pa.int32()), pa.date32()),
        "l_shipinstruct": pick(["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"], 5),
        "l_shipmode": pick(["AIR", "FOB", "MAIL", "RAIL", "REG AIR", "SHIP", "TRUCK", "AIR"], 11),
        "l_comment": pc.binary_join_element_wise(
            pick(["carefully ", "quickly ", "furiously regular ", "slyly "], 13),
            pc.cast(pc.bit_wise_and(pc.multiply(ids, 7919), 65535), pa.string()),
            pick([" deposits", " requests haggle", " accounts sleep", " pinto beans"], 17), ""),
    })


def lineitem_tables(rows):
    return changed_pair(lineitem_rows(0, rows), ["l_orderkey", "l_linenumber"], lineitem_rows, "l_quantity")


def case_tables(case, rows):
    if case == "lineitem":
        return lineitem_tables(rows), ["l_orderkey", "l_linenumber"]
    return tables(rows), ["id"]


def run_child(engine, case, rows, module_dir):
    """One measurement in this process; returns its figures."""
    import resource
    (before, after, expected), keys = case_tables(case, rows)
    arrow_bytes = before.nbytes + after.nbytes
    figures = {"arrow_bytes": arrow_bytes, "expected": expected}
    if engine == "duckdb":
        import duckdb
        con = duckdb.connect()
        spill_dir = tempfile.mkdtemp(prefix="duckdb-")
        con.execute(f"SET threads=1; SET memory_limit='{DUCK_MEMORY[case] // MIB}MiB'; "
                    f"SET temp_directory='{spill_dir}'; SET preserve_insertion_order=false")
        con.register("b", before)
        con.register("a", after)
        values = [name for name in before.schema.names if name not in keys]
        on = " AND ".join(f"a.{k} = b.{k}" for k in keys)
        differs = " OR ".join(f"a.{v} IS DISTINCT FROM b.{v}" for v in values)
        start = time.perf_counter()
        counts = con.execute(f"""
            SELECT count(*) FILTER (WHERE b.{keys[0]} IS NULL), count(*) FILTER (WHERE a.{keys[0]} IS NULL),
                   count(*) FILTER (WHERE a.{keys[0]} IS NOT NULL AND b.{keys[0]} IS NOT NULL AND ({differs}))
            FROM a FULL OUTER JOIN b ON {on}""").fetchone()
        figures["seconds"] = time.perf_counter() - start
        figures["counts"] = list(counts)
    elif engine == "polars":
        os.environ.setdefault("POLARS_MAX_THREADS", "1")
        import polars as pl
        start = time.perf_counter()
        b, a = pl.from_arrow(before), pl.from_arrow(after)
        values = [name for name in before.schema.names if name not in keys]
        both = a.join(b, on=keys, how="inner", suffix="_b")
        differs = pl.lit(False)
        for v in values:
            differs = differs | pl.col(v).ne_missing(pl.col(f"{v}_b"))
        counts = [a.join(b, on=keys, how="anti").height, b.join(a, on=keys, how="anti").height,
                  both.filter(differs).height]
        figures["seconds"] = time.perf_counter() - start
        figures["counts"] = counts
    else:
        sys.path.insert(0, module_dir)
        import _quorvalent as qv
        # "default" and "lineitem" are the call with no limits given; the small limits get room on disk.
        kwargs = {}
        if case == "64mib":
            kwargs.update(max_memory_bytes=64 * MIB, max_temp_bytes=64 << 30)
        elif case == "8mib":
            kwargs.update(max_memory_bytes=8 * MIB, max_temp_bytes=64 << 30)
        elif case == "never":
            # The base build's in-memory diff took far more than that: it gets what it needs.
            kwargs.update(spill="never", max_memory_bytes=2 * arrow_bytes if engine == "ours" else 64 << 30)
        start = time.perf_counter()
        try:
            result = qv.diff_arrow(before.to_reader(max_chunksize=65536), after.to_reader(max_chunksize=65536), keys,
                                   **kwargs)
        except Exception as error:  # a refusal is a figure of its own
            figures["error"] = f"{type(error).__name__}: {error}"
            return figures
        figures["seconds"] = time.perf_counter() - start
        figures["counts"] = [result["added_count"], result["removed_count"], result["changed_count"]]
        figures["metrics"] = result["metrics"]
    figures["max_rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return figures


def measure(engine, case, rows, module_dir):
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", engine, case, str(rows),
               module_dir or ""]
    out = subprocess.run(command, capture_output=True, text=True, env=os.environ)
    if out.returncode:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}"}
    return json.loads(out.stdout.strip().splitlines()[-1])


def installed_module_dir():
    import importlib.util
    return str(pathlib.Path(importlib.util.find_spec("_quorvalent").origin).parent)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="*", default=[4_000_000, 10_000_000])
    parser.add_argument("--cases", nargs="*", default=["default", "64mib", "never", "lineitem", "8mib"])
    parser.add_argument("--lineitem-rows", type=int, default=6_000_000)
    parser.add_argument("--base", help="directory of an older build's module, timed beside the current one")
    parser.add_argument("--repeat", type=int, default=3, help="calls per engine and case; the fastest is shown")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        engine, case, rows, module_dir = args.child
        print(json.dumps(run_child(engine, case, int(rows), module_dir)))
        return
    module_dir = os.environ.get("QV_TEST_MODULE_DIR") or installed_module_dir()
    print(f"module {module_dir}" + (f", base {args.base}" if args.base else ""))
    header = (f"{'case':<9} {'rows':>10} {'ours s':>8} {'base s':>8} {'duckdb s':>9} {'polars s':>9} "
              f"{'ratio':>6} {'base':>6} {'goal':>5}  {'peak MiB':>9} {'base peak':>9} {'temp MiB':>9} "
              f"{'parts':>6} {'RSS MiB':>8}")
    print(header)
    runs = []
    for case in args.cases:
        for rows in ([args.lineitem_rows] if case == "lineitem" else [4_000_000] if case == "8mib" else args.rows):
            runs.append((case, rows))
    polars_seconds = {}
    for case, rows in runs:
        # The base build's in-memory diff held 9.3 x the inputs: at 10 M rows that is beyond this machine's share.
        base_fits = case != "never" or rows <= 4_000_000
        engines = [("ours", module_dir)] + ([("base", args.base)] if args.base and base_fits else [])
        engines += [("duckdb", None)] if case in GOALS else []
        # Each engine's fastest of --repeat calls, taken in turn, so that a burst of load on the machine does not
        # land on one engine only.
        best = {}
        for _ in range(args.repeat):
            for engine, directory in engines:
                figures = measure(engine, case, rows, directory)
                slowest = float("inf")
                if engine not in best or figures.get("seconds", slowest) < best[engine].get("seconds", slowest):
                    best[engine] = figures
        ours, base, duck = best["ours"], best.get("base", {}), best.get("duckdb", {})
        table_key = ("lineitem" if case == "lineitem" else "simple", rows)
        if case in GOALS and table_key not in polars_seconds:
            polars_seconds[table_key] = measure("polars", case, rows, None)
        polars = polars_seconds.get(table_key, {}) if case in GOALS else {}
        for name, figures in (("ours", ours), ("base", base), ("duckdb", duck), ("polars", polars)):
            if figures.get("counts") is not None and figures["counts"] != ours.get("expected", figures["counts"]):
                print(f"  {name} counts {figures['counts']} differ from the expected {ours.get('expected')}")

        def seconds(figures):
            return f"{figures['seconds']:8.2f}" if "seconds" in figures else f"{'-':>8}"

        def ratio(figures):
            if "seconds" not in figures or "seconds" not in duck:
                return f"{'-':>6}"
            return f"{duck['seconds'] / figures['seconds']:6.2f}"

        def mib(figures, key):
            value = figures.get("metrics", {}).get(key)
            return f"{value / MIB:9.1f}" if value is not None else f"{'-':>9}"

        print(f"{case:<9} {rows:>10,} {seconds(ours)} {seconds(base)} {seconds(duck):>9} {seconds(polars):>9} "
              f"{ratio(ours)} {ratio(base)} {GOALS.get(case, '-'):>5}  {mib(ours, 'peak_memory_bytes')} "
              f"{mib(base, 'peak_memory_bytes')} {mib(ours, 'temp_bytes')} "
              f"{ours.get('metrics', {}).get('partitions', '-'):>6} {ours.get('max_rss', 0) / MIB:8.0f}")
        if case == "never" and "metrics" in ours:
            held = ours["metrics"]["peak_memory_bytes"] / ours["arrow_bytes"]
            arrow_mib = ours["arrow_bytes"] / MIB
            print(f"  never: peak_memory_bytes {held:.2f} x the inputs' Arrow bytes ({arrow_mib:.0f} MiB)"
                  + (f", base {base['metrics']['peak_memory_bytes'] / ours['arrow_bytes']:.2f} x"
                     if "metrics" in base else ""))
        for name, figures in (("ours", ours), ("base", base)):
            if "error" in figures:
                print(f"  {name}: {figures['error']}")


if __name__ == "__main__":
    main()
