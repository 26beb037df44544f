"""Fingerprint throughput: fingerprint_arrow (V1 and V2) over one table per column type family and a table of
mixed columns, against the Python `blake3` package hashing the same canonical byte stream in one buffer, single
thread (the practical ceiling for a one-pass, single-thread fingerprint).

Run after the test command has built the module and the test-only module:
    .venv/bin/python bench/bench_fingerprint.py [--rows 10000000] [--rounds 3] [--families mixed int64 ...]
Prints per table and version rows/s of the native fingerprint (its own timer, from benchmark_fingerprint_arrow),
the package's rows/s over the canonical bytes, and the ratio ours / package (higher is better for us), by wall
time and by process CPU time (steadier on a shared machine; ours then includes the stream import). For V1, one
stream through one hasher, also where our time goes: our hasher alone over the same bytes in 240 KiB updates, as
the staging buffer hands them over (its ratio to the package), and the share of the fingerprint's time left for
encoding and staging the cells. The long strings table has a tenth of the rows. Memory: the canonical V1 stream
of the mixed table at 10 million rows is about 1.7 GB and is held once, for both hashers' sides.
"""
import argparse
import os
import pathlib
import sys
import time

import blake3
import pyarrow as pa
import pyarrow.compute as pc

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext")))
sys.path.insert(0, str(ROOT / "build" / "cpp"))
import _quorvalent as qv  # noqa: E402
import _qvtest  # noqa: E402


def mixed_table(rows):
    """int64, float64 with nulls, short strings, booleans, timestamps with a zone, and a list column."""
    n = pa.array(range(rows), pa.int64())
    every_7th = pc.equal(pc.bit_wise_and(n, 7), 0)
    return pa.table({
        "id": n,
        "amount": pc.if_else(every_7th, pa.scalar(None, pa.float64()), pc.divide(pc.cast(n, pa.float64()), 3.0)),
        "label": pc.binary_join_element_wise("item-", pc.cast(pc.bit_wise_and(n, 1023), pa.string()), ""),
        "flag": pc.equal(pc.bit_wise_and(n, 3), 1),
        "at": pc.cast(pc.multiply(n, 1000), pa.timestamp("us", tz="UTC")),
        "tags": pa.ListArray.from_arrays(pc.multiply(pa.array(range(rows + 1), pa.int32()), 2),
                                         pc.cast(pc.bit_wise_and(pa.array(range(2 * rows), pa.int64()), 255),
                                                 pa.int32())),
    }).combine_chunks()


def family_tables(rows):
    """One column per table: the families whose speed differs most in the encoding paths."""
    n = pa.array(range(rows), pa.int64())
    every_7th = pc.equal(pc.bit_wise_and(n, 7), 0)
    short = pc.binary_join_element_wise("item-", pc.cast(pc.bit_wise_and(n, 1023), pa.string()), "")
    long_rows = max(1, rows // 10)
    m = pa.array(range(long_rows), pa.int64())
    long = pc.binary_join_element_wise(pa.scalar("x" * 300), pc.cast(m, pa.string()), "")
    return {
        "int64": pa.table({"v": n}),
        "float64 nulls": pa.table({"v": pc.if_else(every_7th, pa.scalar(None, pa.float64()),
                                                   pc.divide(pc.cast(n, pa.float64()), 3.0))}),
        "short strings": pa.table({"v": short}),
        "long strings": pa.table({"v": long}),
        "bool": pa.table({"v": pc.equal(pc.bit_wise_and(n, 3), 1)}),
        "timestamp": pa.table({"v": pc.cast(pc.multiply(n, 1000), pa.timestamp("us", tz="UTC"))}),
        "list<int32>": pa.table({"v": pa.ListArray.from_arrays(
            pc.multiply(pa.array(range(rows + 1), pa.int32()), 2),
            pc.cast(pc.bit_wise_and(pa.array(range(2 * rows), pa.int64()), 255), pa.int32()))}),
        "struct": pa.table({"v": pa.StructArray.from_arrays(
            [pc.cast(pc.bit_wise_and(n, 65535), pa.int32()), short], names=["k", "label"])}),
    }


def ours(table, version):
    reader = table.to_reader(max_chunksize=65536)
    cpu = time.process_time()
    result = qv.benchmark_fingerprint_arrow(reader, version)
    return result["fingerprint"], result["native_elapsed_ns"] / 1e9, time.process_time() - cpu


def theirs(data):
    start, cpu = time.perf_counter(), time.process_time()
    digest = blake3.blake3(data, max_threads=1).hexdigest()
    return digest, time.perf_counter() - start, time.process_time() - cpu


STAGED_PIECE = 240 << 10  # about what the fingerprints' staging buffer hands the hasher at a time


def hash_only(data):
    """Our hasher over the canonical bytes in the staging buffer's updates: the fingerprint's hashing alone."""
    start = time.perf_counter()
    digest = _qvtest.blake3_repeat(data, 1, STAGED_PIECE)
    return digest, time.perf_counter() - start


def run(name, table, rounds):
    """Best of `rounds` for each side; the sides alternate so that all see the same machine load."""
    rows = table.num_rows
    for version in ("v1", "v2"):
        data = _qvtest.canonical_stream_bytes(table, version)
        seconds = package_seconds = cpu_seconds = package_cpu_seconds = hash_seconds = float("inf")
        for _ in range(rounds):
            fingerprint, elapsed, cpu = ours(table, version)
            seconds, cpu_seconds = min(seconds, elapsed), min(cpu_seconds, cpu)
            digest, elapsed, cpu = theirs(data)
            package_seconds, package_cpu_seconds = min(package_seconds, elapsed), min(package_cpu_seconds, cpu)
            if version == "v1":
                hashed, elapsed = hash_only(data)
                hash_seconds = min(hash_seconds, elapsed)
        split = ""
        if version == "v1":
            assert fingerprint == "qv-fp-v1:" + digest, "the canonical stream does not give the V1 digest"
            assert hashed == digest, "our hasher and the package differ on the canonical bytes"
            split = (f"   our hash alone {hash_seconds:6.3f} s (ratio {package_seconds / hash_seconds:5.2f}),"
                     f" encoding {max(0.0, 1 - hash_seconds / seconds):4.0%}")
        del data
        ours_rate, package_rate = rows / seconds, rows / package_seconds
        print(f"{name:<14} {version}  fingerprint_arrow {ours_rate / 1e6:7.2f} M rows/s ({seconds:6.3f} s)"
              f"   blake3 package {package_rate / 1e6:7.2f} M rows/s ({package_seconds:6.3f} s)"
              f"   ratio {ours_rate / package_rate:5.2f}   by CPU time {package_cpu_seconds / cpu_seconds:5.2f}"
              + split, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--families", nargs="+", help="table names to run (default: all)")
    args = parser.parse_args()
    print(f"{args.rows} rows (long strings: a tenth), one thread")
    tables = family_tables(args.rows)
    for name, table in tables.items():
        if not args.families or name in args.families:
            run(name, table.combine_chunks(), args.rounds)
    if not args.families or "mixed" in args.families:
        table = mixed_table(args.rows)
        print(f"mixed: {', '.join(f'{f.name}: {f.type}' for f in table.schema)}")
        run("mixed", table, args.rounds)


if __name__ == "__main__":
    main()
