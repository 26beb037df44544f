"""Train/test leakage: detect_leakage_arrow against DuckDB (one thread) counting the same overlap with a semi-join
over the same Arrow data.

Run after the test command has installed the module:
    .venv/bin/python bench/bench_leakage.py [--train-rows 10000000] [--test-rows 2000000] [--repeat 1]
Data: an Int64 key and a Utf8 column; half of the test keys occur in train. Cases: "key" mode on the Int64 key and
"full_row" mode on both columns. Our time is the whole call (identities, exact stores with their spills, the
merge). DuckDB, over Arrow tables it reads in place, is timed twice: "semi-join", the distinct test keys present in
train counted by a semi-join (the overlap alone, the figure the goals were first set against), and "same job", which
also counts the distinct keys of each side as our rates need, with nulls matching nulls as in our identities. Neither
orders or samples the common keys by digest as we do. Prints rows per second (train + test rows over seconds) and
the ratios theirs / ours (above 1: we are faster). With --repeat N each figure is the least of N calls, ours and
DuckDB's in turn, which a shared machine's noise moves less than a single call.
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
    """Seconds and results of the semi-join alone, then of the same figures as ours."""
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    con.execute(f"SET temp_directory = '{spill_dir}'")
    con.register("train", train)
    con.register("test", test)
    cols = ", ".join(columns)
    on = " AND ".join(f"t.{c} = r.{c}" for c in columns)
    semi_join = (f"SELECT count(*) FROM (SELECT DISTINCT {cols} FROM test) t "
                 f"WHERE EXISTS (SELECT 1 FROM train r WHERE {on})")
    same = " AND ".join(f"t.{c} IS NOT DISTINCT FROM r.{c}" for c in columns)
    same_job = (f"WITH tr AS MATERIALIZED (SELECT DISTINCT {cols} FROM train), "
                f"te AS MATERIALIZED (SELECT DISTINCT {cols} FROM test) "
                f"SELECT (SELECT count(*) FROM tr), (SELECT count(*) FROM te), "
                f"(SELECT count(*) FROM te t WHERE EXISTS (SELECT 1 FROM tr r WHERE {same}))")
    out = []
    for query in (semi_join, same_job):
        start = time.perf_counter()
        row = con.execute(query).fetchone()
        out.append((time.perf_counter() - start, row))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train-rows", type=int, default=10_000_000)
    parser.add_argument("--test-rows", type=int, default=2_000_000)
    parser.add_argument("--max-memory", type=int, default=None, help="our max_memory_bytes (default: the default)")
    parser.add_argument("--repeat", type=int, default=1, help="calls per figure, the least kept (default 1)")
    args = parser.parse_args()
    limits = {} if args.max_memory is None else {"max_memory_bytes": args.max_memory}
    train, test = tables(args.train_rows, args.test_rows)
    rows = args.train_rows + args.test_rows
    print(f"{args.train_rows:,} train rows, {args.test_rows:,} test rows, one thread, limits {limits or 'default'}, "
          f"least of {args.repeat} call(s)")
    for mode, keys, columns in (("key", ["id"], ["id"]), ("full_row", [], ["id", "label"])):
        ours = semi = same = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            result = qv.detect_leakage_arrow(train, test, keys, **limits)
            ours = min(ours, time.perf_counter() - start)
            with tempfile.TemporaryDirectory() as spill_dir:
                (semi_once, (count,)), (same_once, (train_distinct, test_distinct, overlap)) = duckdb_seconds(
                    train, test, columns, spill_dir)
            semi, same = min(semi, semi_once), min(same, same_once)
        assert count == overlap == result["overlap_count"], (count, overlap, result["overlap_count"])
        assert result["train_overlap_rate"] == overlap / train_distinct
        assert result["test_overlap_rate"] == overlap / test_distinct
        print(f"  {mode:8}  overlap {result['overlap_count']:>9,}  ours {ours:6.2f} s ({rows / ours / 1e6:5.2f} M rows/s)"
              f"  duckdb semi-join {semi:5.2f} s, ratio {semi / ours:5.2f}"
              f"  duckdb same job {same:5.2f} s, ratio {same / ours:5.2f}")

if __name__ == "__main__":
    main()
