"""Train/test leakage: detect_leakage_arrow against DuckDB (one thread) counting the same overlap with a semi-join
over the same Arrow data.

Run after the test command has installed the module:
    .venv/bin/python bench/bench_leakage.py [--train-rows 10000000] [--test-rows 2000000]
Data: an Int64 key and a Utf8 column; half of the test keys occur in train. Cases: "key" mode on the Int64 key and
"full_row" mode on both columns. Our time is the whole call (identities, exact stores with their spills, the
merge); DuckDB's is a semi-join counting the distinct test keys present in train over Arrow tables it reads in
place. Prints rows per second (train + test rows over seconds) and the ratio theirs / ours (above 1: we are faster).
"""
import argparse
import os
import tempfile
import time

import duckdb
import pyarrow as pa
import pyarrow.compute as pc

import _quorvalent as qv


def random_ids(rows):
    """Random non-negative 62-bit integers."""
    raw = pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(os.urandom(8 * rows))])
    return pc.bit_wise_and(raw, pa.scalar(2**62 - 1, pa.int64()))


def tables(train_rows, test_rows):
    train_ids = random_ids(train_rows)
    picks = pc.bit_wise_and(random_ids(test_rows // 2), pa.scalar(2**62 - 1, pa.int64()))
    reused = train_ids.take(pc.remainder(picks, pa.scalar(train_rows, pa.int64())))
    test_ids = pa.concat_arrays([reused, random_ids(test_rows - test_rows // 2)])

    def table(ids):
        return pa.table({"id": ids, "label": pc.cast(pc.remainder(ids, pa.scalar(1000, pa.int64())), pa.string())})

    return table(train_ids), table(test_ids)


def duckdb_seconds(train, test, columns, spill_dir):
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    con.execute(f"SET temp_directory = '{spill_dir}'")
    con.register("train", train)
    con.register("test", test)
    on = " AND ".join(f"t.{c} = r.{c}" for c in columns)
    cols = ", ".join(columns)
    query = (f"SELECT count(*) FROM (SELECT DISTINCT {cols} FROM test) t "
             f"WHERE EXISTS (SELECT 1 FROM train r WHERE {on})")
    start = time.perf_counter()
    count = con.execute(query).fetchone()[0]
    return time.perf_counter() - start, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train-rows", type=int, default=10_000_000)
    parser.add_argument("--test-rows", type=int, default=2_000_000)
    args = parser.parse_args()
    train, test = tables(args.train_rows, args.test_rows)
    rows = args.train_rows + args.test_rows
    print(f"{args.train_rows:,} train rows, {args.test_rows:,} test rows, one thread")
    for mode, keys, columns in (("key", ["id"], ["id"]), ("full_row", [], ["id", "label"])):
        start = time.perf_counter()
        result = qv.detect_leakage_arrow(train, test, keys)
        ours = time.perf_counter() - start
        with tempfile.TemporaryDirectory() as spill_dir:
            theirs, count = duckdb_seconds(train, test, columns, spill_dir)
        assert count == result["overlap_count"], (count, result["overlap_count"])
        print(f"  {mode:8}  overlap {result['overlap_count']:>9,}  ours {ours:7.2f} s ({rows / ours / 1e6:5.2f} M rows/s)"
              f"  duckdb {theirs:7.2f} s ({rows / theirs / 1e6:5.2f} M rows/s)  ratio theirs/ours {theirs / ours:5.2f}")


if __name__ == "__main__":
    main()
