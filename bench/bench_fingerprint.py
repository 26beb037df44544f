"""Fingerprint throughput: fingerprint_arrow (V1 and V2) over a table of mixed columns, against the Python
`blake3` package hashing the same canonical byte stream in one buffer, single thread (the practical ceiling for
a one-pass, single-thread fingerprint).

Run after the test command has built the module and the test-only module:
    .venv/bin/python bench/bench_fingerprint.py [--rows 10000000] [--rounds 3]
Prints rows/s of the native fingerprint (its own timer, from benchmark_fingerprint_arrow), the package's rows/s
over the canonical bytes, and the ratio ours / package (higher is better for us). Memory: the canonical V1
stream of 10 million rows is about 1.7 GB and is held once, for the package's side.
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


def ours(table, version, rounds):
    best = None
    for _ in range(rounds):
        result = qv.benchmark_fingerprint_arrow(table.to_reader(max_chunksize=65536), version)
        best = min(best or result["native_elapsed_ns"], result["native_elapsed_ns"])
    return result["fingerprint"], best / 1e9


def theirs(data, rounds):
    best, digest = None, None
    for _ in range(rounds):
        start = time.perf_counter()
        digest = blake3.blake3(data, max_threads=1).hexdigest()
        elapsed = time.perf_counter() - start
        best = min(best or elapsed, elapsed)
    return digest, best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    table = mixed_table(args.rows)
    print(f"{args.rows} rows, columns {', '.join(f'{f.name}: {f.type}' for f in table.schema)}")
    for version in ("v1", "v2"):
        fingerprint, seconds = ours(table, version, args.rounds)
        data = _qvtest.canonical_stream_bytes(table, version)
        digest, package_seconds = theirs(data, args.rounds)
        if version == "v1":
            assert fingerprint == "qv-fp-v1:" + digest, "the canonical stream does not give the V1 digest"
        del data
        ours_rate, package_rate = args.rows / seconds, args.rows / package_seconds
        print(f"{version}  fingerprint_arrow {ours_rate / 1e6:7.2f} M rows/s ({seconds:6.3f} s)"
              f"   blake3 package {package_rate / 1e6:7.2f} M rows/s ({package_seconds:6.3f} s)"
              f"   ratio {ours_rate / package_rate:5.2f}")


if __name__ == "__main__":
    main()
