"""Exact distinct counting: our exact store against DuckDB count(DISTINCT ...), one thread, on the same data.

Run after the test command has built the test-only module:
    .venv/bin/python bench/bench_distinct.py [--rows 10000000] [--spill-memory-mib 32]
Cases: 10 million random 64-bit values and 10 million short strings, each in memory and forced to spill under a
small memory budget. Prints seconds for each side and the ratio theirs / ours (above 1: we are faster).
Our time covers creating the store, inserting every value and finishing it; DuckDB's covers the query over an
Arrow table it reads in place.
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

import duckdb
import pyarrow as pa
import pyarrow.compute as pc

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext")))
import _qvtest  # noqa: E402

LARGE_MEMORY = 8 << 30


def random_u64(rows):
    data = os.urandom(8 * rows)
    return data, pa.Array.from_buffers(pa.uint64(), rows, [None, pa.py_buffer(data)])


def short_strings(rows):
    """Decimal texts of random numbers below 2**22: 1 to 7 bytes, about 3.6 million distinct."""
    _, numbers = random_u64(rows)
    strings = pc.cast(pc.bit_wise_and(numbers, pa.scalar(2**22 - 1, pa.uint64())), pa.string())
    strings = pa.concat_arrays([strings])  # offset 0, own buffers
    _, offsets, data = strings.buffers()
    return bytes(offsets)[: 4 * (rows + 1)], bytes(data), strings


def duckdb_seconds(array, spill_dir, memory_mib):
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    con.execute("SET preserve_insertion_order = false")
    if spill_dir is not None:
        con.execute(f"SET memory_limit = '{memory_mib}MB'")
        con.execute(f"SET temp_directory = '{spill_dir}'")
    con.register("data", pa.table({"v": array}))
    start = time.perf_counter()
    try:
        count = con.execute("SELECT count(DISTINCT v) FROM data").fetchone()[0]
    except duckdb.OutOfMemoryException:
        return None, None  # DuckDB could not finish within the budget
    return time.perf_counter() - start, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--spill-memory-mib", type=int, default=128)
    args = parser.parse_args()
    budget = args.spill_memory_mib << 20

    u64_data, u64_array = random_u64(args.rows)
    offsets, string_data, string_array = short_strings(args.rows)
    parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    print(f"{args.rows:,} rows, one thread; spilled cases with {args.spill_memory_mib} MiB of memory")
    for name, ours, array in (
        ("u64", lambda d, h, m: _qvtest.exact_distinct_u64(u64_data, d, h, m), u64_array),
        ("strings", lambda d, h, m: _qvtest.exact_distinct_strings(offsets, string_data, d, h, m), string_array),
    ):
        for spilled in (False, True):
            with tempfile.TemporaryDirectory(dir=parent) as ours_dir, tempfile.TemporaryDirectory(dir=parent) as dd:
                if spilled:
                    # Ask for one buffer of every row and let the budget halve it down to what fits.
                    distinct, runs, compactions, ours_s = ours(ours_dir, args.rows, budget)
                    theirs_s, theirs_count = duckdb_seconds(array, dd, args.spill_memory_mib)
                else:
                    distinct, runs, compactions, ours_s = ours(None, None, LARGE_MEMORY)
                    theirs_s, theirs_count = duckdb_seconds(array, None, 0)
            mode = f"spilled ({runs} runs, {compactions} compactions)" if spilled else "in memory"
            if theirs_s is None:
                print(f"{name:<8} {mode:<34} ours {ours_s:7.3f} s   duckdb ran out of memory   distinct {distinct:,}")
                continue
            assert distinct == theirs_count, (name, distinct, theirs_count)
            print(f"{name:<8} {mode:<34} ours {ours_s:7.3f} s   duckdb {theirs_s:7.3f} s"
                  f"   ratio {theirs_s / ours_s:5.2f}   distinct {distinct:,}")


if __name__ == "__main__":
    main()
