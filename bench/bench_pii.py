"""Personal-data scan throughput: scan_pii_arrow over 10 million mixed text cells, against running the same three
built-in regular expressions with Python's `re` over the same values, and against Polars `str.contains` with the
three patterns (each a vectorised pass over the column).

Run after the test command has built the module:
    .venv/bin/python bench/bench_pii.py [--cells 10000000] [--rounds 3] [--re-sample 1000000]
Prints cells/s for each and the ratio ours / theirs (higher is better for us). Python `re` is timed on the first
--re-sample cells and scaled (it runs about a million cells in a few seconds); the scan and Polars see every cell.
The peers only match patterns: the scan also runs its character tests, the IBAN and Luhn checks, and fingerprints
the retained findings (100 by default).
"""
import argparse
import os
import pathlib
import re
import sys
import time

import polars as pl
import pyarrow as pa
import pyarrow.compute as pc

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext")))
sys.path.insert(0, str(ROOT / "build" / "cpp"))
import _quorvalent as qv  # noqa: E402

EMAIL = r"(?i)^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$"
IPV4 = r"^(?:\d{1,3}\.){3}\d{1,3}$"
PHONE = r"^\+?[0-9][0-9 ()-]{7,19}$"

# One cell in eight is personal data of some kind; the rest is ordinary text of mixed lengths.
TEMPLATES = ["user{}@example.com", "10.{}.0.1", "+44 20 7946 {}", "order {} shipped", "free text note number {}",
             "SKU-{}", "{}", "the quick brown fox jumps over the lazy dog, again and again, number {}"]


def cells(count):
    n = pa.array(range(count), pa.int64())
    digits = pc.cast(pc.bit_wise_and(n, 4095), pa.string())
    choice = pc.bit_wise_and(pc.multiply(n, 2654435761), 7)
    columns = []
    for i, template in enumerate(TEMPLATES):
        head, tail = template.split("{}")
        columns.append(pc.binary_join_element_wise(head, digits, tail, ""))
    out = columns[-1]
    for i in range(len(TEMPLATES) - 2, -1, -1):
        out = pc.if_else(pc.equal(choice, i), columns[i], out)
    return out


def best_of(rounds, run):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--re-sample", type=int, default=1_000_000)
    args = parser.parse_args()
    column = cells(args.cells)
    table = pa.table({"text": column})
    print(f"{args.cells} cells, {column.nbytes / 1e6:.0f} MB of text")

    ours, result = best_of(args.rounds, lambda: qv.scan_pii_arrow(table))
    print(f"scan_pii_arrow   {args.cells / ours / 1e6:8.2f} M cells/s ({ours:6.3f} s), "
          f"{result['finding_count']} findings {result['counts_by_kind']}")

    patterns = [re.compile(p) for p in (EMAIL, IPV4, PHONE)]
    sample = column.slice(0, min(args.re_sample, args.cells)).to_pylist()

    def python_re():
        return sum(1 for value in sample if any(p.search(value) for p in patterns))
    re_seconds, _ = best_of(1, python_re)
    re_seconds *= args.cells / len(sample)
    print(f"python re        {args.cells / re_seconds / 1e6:8.2f} M cells/s ({re_seconds:6.3f} s, scaled)"
          f"   ratio {re_seconds / ours:6.2f}")

    frame = pl.from_arrow(table)

    def polars_contains():
        return frame.select((pl.col("text").str.contains(EMAIL) | pl.col("text").str.contains(IPV4)
                             | pl.col("text").str.contains(PHONE)).sum()).item()
    polars_seconds, _ = best_of(args.rounds, polars_contains)
    print(f"polars contains  {args.cells / polars_seconds / 1e6:8.2f} M cells/s ({polars_seconds:6.3f} s)"
          f"   ratio {polars_seconds / ours:6.2f}")


if __name__ == "__main__":
    main()
