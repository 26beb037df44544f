"""Exact distinct counting: our exact store against DuckDB and Polars, one thread each, on the same data.

Run after the test command has built the test-only module:
    .venv/bin/python bench/bench_distinct.py [--rows 10000000] [--spill-memory-mib 64] [--repeat 3] [--only NAME]

Every case is timed on every side in the same run, --repeat times round-robin, and the medians are compared.
Times are CPU seconds of the process (time.process_time, which counts every thread and the kernel's work for
the spill files): on a machine shared with other work, wall time measures the neighbours more than the code.
Prints, per case, our median seconds and our time divided by DuckDB's (count(DISTINCT v), threads=1) and by
Polars' (n_unique() with POLARS_MAX_THREADS=1): above 1 means we are slower. Adversarial cases (equal values,
shared prefixes, sorted input) also print their time per value divided by that of the random-value case of the
same length ("÷ random"). Our time covers creating the store, inserting every value and finishing it; DuckDB
reads the Arrow table in place; Polars works on a Series converted from it beforehand.
"""
import argparse
import array
import os
import pathlib
import statistics
import sys
import tempfile
import time

os.environ.setdefault("POLARS_MAX_THREADS", "1")

import duckdb  # noqa: E402
import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext")))
import _qvtest  # noqa: E402

LARGE_MEMORY = 8 << 30


def u64_array(data):
    return pa.Array.from_buffers(pa.uint64(), len(data) // 8, [None, pa.py_buffer(data)])


def random_u64(rows):
    return u64_array(os.urandom(8 * rows))


def masked_u64(rows, bits):
    return pc.bit_wise_and(random_u64(rows), pa.scalar(2**bits - 1, pa.uint64()))


def fixed_strings(data, width):
    rows = len(data) // width
    offsets = array.array("i", range(0, width * rows + 1, width))
    return pa.Array.from_buffers(pa.string(), rows, [None, pa.py_buffer(offsets.tobytes()), pa.py_buffer(data)])


def hex_strings(rows, width):
    """Random lowercase hex texts of `width` bytes: all distinct in practice."""
    return fixed_strings(os.urandom(width * rows // 2).hex().encode(), width)


def prefixed_strings(rows, prefix, width):
    """`prefix` then random hex up to `width` bytes."""
    suffix = width - len(prefix)
    noise = os.urandom(suffix * rows // 2 + 1).hex().encode()
    data = b"".join(prefix + noise[i * suffix:(i + 1) * suffix] for i in range(rows))
    return fixed_strings(data, width)


def short_strings(rows):
    """Decimal texts of random numbers below 2**22: 1 to 7 bytes, about 3.6 million distinct."""
    return pc.cast(masked_u64(rows, 22), pa.string())


def equal_strings(rows, width):
    return fixed_strings((b"q" * (width - 1) + b"!") * rows, width)


def sorted_array(values, descending=False):
    return pc.take(values, pc.sort_indices(values, sort_keys=[("", "descending" if descending else "ascending")]))


def ours(values, temp_dir, hint, memory):
    values = pa.concat_arrays([values])  # offset 0, own buffers
    if pa.types.is_string(values.type):
        _, offsets, data = values.buffers()
        offsets = offsets.to_pybytes()[: 4 * (len(values) + 1)]
        data = data.to_pybytes()
        start = time.process_time()
        result = _qvtest.exact_distinct_strings(offsets, data, temp_dir, hint, memory)
    else:
        data = values.buffers()[1].to_pybytes()[: 8 * len(values)]
        start = time.process_time()
        result = _qvtest.exact_distinct_u64(data, temp_dir, hint, memory)
    seconds = time.process_time() - start
    distinct, runs, compactions, _ = result
    return seconds, distinct, (runs, compactions)


def duckdb_run(values, spill_dir, memory_mib):
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    con.execute("SET preserve_insertion_order = false")
    if spill_dir is not None:
        con.execute(f"SET memory_limit = '{memory_mib}MB'")
        con.execute(f"SET temp_directory = '{spill_dir}'")
    con.register("data", pa.table({"v": values}))
    start = time.process_time()
    try:
        count = con.execute("SELECT count(DISTINCT v) FROM data").fetchone()[0]
    except duckdb.OutOfMemoryException:
        return None, None  # DuckDB could not finish within the budget
    finally:
        elapsed = time.process_time() - start
        con.close()
    return elapsed, count


def polars_run(series):
    start = time.process_time()
    count = series.n_unique()
    return time.process_time() - start, count


def cases(rows):
    """(name, values, spilled, reference case for the per-value comparison or None)."""
    million = max(rows // 10, 1)
    yield "u64 random, in memory", lambda: random_u64(rows), False, None
    yield "u64 with 10 % distinct, in memory", lambda: masked_u64(rows, max((rows // 10).bit_length() - 1, 1)), \
        False, None
    yield "u64 random, spilled", lambda: random_u64(rows), True, None
    yield "short strings, in memory", lambda: short_strings(rows), False, None
    yield "short strings, spilled", lambda: short_strings(rows), True, None
    yield "32-byte strings, in memory", lambda: hex_strings(rows, 32), False, None
    yield "32-byte strings, spilled", lambda: hex_strings(rows, 32), True, None
    yield "200-byte strings, in memory", lambda: hex_strings(million, 200), False, None
    yield "1 M equal 200-byte values", lambda: equal_strings(million, 200), False, "200-byte strings, in memory"
    yield "2 M equal 32-byte values", lambda: equal_strings(2 * million, 32), False, "32-byte strings, in memory"
    yield "24-byte shared prefix, 32 bytes", lambda: prefixed_strings(rows, b"customer/region-7/order-", 32), \
        False, "32-byte strings, in memory"
    yield "32-byte strings sorted", lambda: sorted_array(hex_strings(rows, 32)), False, "32-byte strings, in memory"
    yield "32-byte strings reverse-sorted", lambda: sorted_array(hex_strings(rows, 32), True), False, \
        "32-byte strings, in memory"
    yield "u64 sorted", lambda: sorted_array(random_u64(rows)), False, "u64 random, in memory"
    yield "u64 reverse-sorted", lambda: sorted_array(random_u64(rows), True), False, "u64 random, in memory"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--spill-memory-mib", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", action="append", help="run only cases whose name contains this text")
    args = parser.parse_args()
    budget = args.spill_memory_mib << 20
    parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None

    print(f"{args.rows:,} rows, one thread, medians of {args.repeat}; spilled cases with "
          f"{args.spill_memory_mib} MiB of memory (ours and DuckDB's)")
    print(f"{'case':<36} {'ours cpu s':>10} {'÷ DuckDB':>9} {'÷ Polars':>9} {'÷ random':>9}  distinct, runs/compactions")
    per_value = {}
    for name, make, spilled, reference in cases(args.rows):
        if args.only and not any(part in name for part in args.only):
            continue
        values = make()
        series = pl.from_arrow(values)
        times = {"ours": [], "duckdb": [], "polars": []}
        counts = set()
        shape = None
        for _ in range(args.repeat):
            with tempfile.TemporaryDirectory(dir=parent) as ours_dir, tempfile.TemporaryDirectory(dir=parent) as dd:
                if spilled:
                    # Ask for one buffer of every row and let the budget halve it down to what fits.
                    seconds, distinct, shape = ours(values, ours_dir, len(values), budget)
                    theirs, theirs_count = duckdb_run(values, dd, args.spill_memory_mib)
                else:
                    seconds, distinct, shape = ours(values, None, None, LARGE_MEMORY)
                    theirs, theirs_count = duckdb_run(values, None, 0)
            times["ours"].append(seconds)
            counts.add(distinct)
            if theirs is not None:
                times["duckdb"].append(theirs)
                counts.add(theirs_count)
            polars_s, polars_count = polars_run(series)
            times["polars"].append(polars_s)
            counts.add(polars_count)
        assert len(counts) == 1, (name, counts)
        median = {side: statistics.median(t) if t else None for side, t in times.items()}
        per_value[name] = median["ours"] / len(values)
        vs_duck = f"{median['ours'] / median['duckdb']:9.2f}" if median["duckdb"] else f"{'OOM':>9}"
        vs_polars = f"{median['ours'] / median['polars']:9.2f}"
        vs_random = f"{per_value[name] / per_value[reference]:9.2f}" if reference in per_value else f"{'':>9}"
        detail = f"{shape[0]} runs/{shape[1]}" if spilled else "in memory"
        print(f"{name:<36} {median['ours']:10.3f} {vs_duck} {vs_polars} {vs_random}  {counts.pop():,}, {detail}",
              flush=True)


if __name__ == "__main__":
    main()
