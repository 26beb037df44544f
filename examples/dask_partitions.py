"""Checks the partitions of one dataset on a Dask cluster, one partition per task, and combines the reports.

Every worker process opens its own partition (here a Parquet file, by path: an Arrow stream cannot travel between
processes) and checks it with `check_arrow`. A partition's report numbers its rows from 0, so the combination
offsets each finding's row by the rows of the partitions before it and adds the counts. That is exact only for
row-local contracts, whose every rule looks at one row at a time; the script refuses any other (`unique`
columns, dataset rules and references need one pass over all partitions: `check_partitions_arrow`).

    python examples/dask_partitions.py [--workers 2] [--partitions 6] [--rows 50000]

It writes the partitions to a temporary folder, checks them on a LocalCluster of worker processes, and compares
the combined result with `check_partitions_arrow` over the same files on this machine; it exits 1 if they differ.
"""
import argparse
import json
import pathlib
import sys
import tempfile

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
from dask.distributed import Client, LocalCluster

import quorvalent

CONTRACT = {
    "version": "quorvalent.contract.v2",
    "columns": {
        "order_id": {"not_null": True, "min": 1},
        "status": {"allowed": ["open", "paid", "shipped"]},
        "amount": {"min": 0, "nan": "reject"},
    },
    "row_rules": [{"name": "paid_has_amount",
                   "when": {"left": {"column": "status"}, "op": "eq", "right": {"literal": "paid"}, "nulls": "skip"},
                   "assert": {"column": "amount", "not_null": True}}],
}


def row_local(contract):
    """Whether every rule of a contract looks at one row at a time, so that partitions combine by addition."""
    if contract.get("dataset_rules"):
        return False
    return not any(rules.get("unique") for rules in contract.get("columns", {}).values())


def open_partition(path):
    """A stream over one partition file, read batch by batch in row order."""
    parquet = pq.ParquetFile(path)
    return pa.RecordBatchReader.from_batches(parquet.schema_arrow, parquet.iter_batches(batch_size=8192))


def check_partition(path, contract_json, max_samples):
    """Runs on a worker: the report of one partition, rows numbered from 0 within it."""
    return quorvalent.check_arrow(open_partition(path), contract_json, max_samples=max_samples)


def combine(reports, cap):
    """One result for the partitions in order: counts added, findings' rows made absolute, the first `cap`
    findings kept (the smaller of `max_samples` and the contract's `max_findings`, as in every report)."""
    findings, offset = [], 0
    for report in reports:
        findings += [dict(f, row=None if f["row"] is None else f["row"] + offset) for f in report["findings"]]
        offset += report["rows"]
    violations = sum(report["violation_count"] for report in reports)
    kept = findings[:cap]
    return {
        "valid": violations == 0,
        "violation_count": violations,
        "rows": offset,
        "findings": kept,
        "truncated": len(kept) < violations,
        "evaluated_columns": [sum(counts) for counts in zip(*(r["evaluated_columns"] for r in reports))],
    }


def write_partitions(folder, partitions, rows):
    """Partition files with a few bad rows in each: a null or negative id, an unknown status, a paid row without
    an amount."""
    paths = []
    for index in range(partitions):
        ids = pa.array(range(index * rows + 1, (index + 1) * rows + 1), pa.int64())
        every = pc.bit_wise_and(ids, 1023)
        table = pa.table({
            "order_id": pc.if_else(pc.equal(every, 7), pa.scalar(None, pa.int64()),
                                   pc.if_else(pc.equal(every, 9), pc.negate(ids), ids)),
            "status": pc.choose(pc.bit_wise_and(ids, 3), "open", "paid", "shipped",
                                pc.if_else(pc.equal(every, 11), "lost", "paid")),
            "amount": pc.if_else(pc.equal(every, 13), pa.scalar(None, pa.float64()),
                                 pc.divide(pc.cast(every, pa.float64()), 4.0)),
        })
        path = pathlib.Path(folder) / f"part-{index:05d}.parquet"
        pq.write_table(table, path, row_group_size=max(1, rows // 3))
        paths.append(str(path))
    return paths


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--partitions", type=int, default=6)
    parser.add_argument("--rows", type=int, default=50000, help="rows per partition")
    parser.add_argument("--max-samples", type=int, default=100)
    args = parser.parse_args(argv)
    if not row_local(CONTRACT):
        sys.exit("this contract has rules over more than one row: check it with check_partitions_arrow")
    contract_json = json.dumps(CONTRACT)

    with tempfile.TemporaryDirectory() as folder:
        paths = write_partitions(folder, args.partitions, args.rows)
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            futures = [client.submit(check_partition, path, contract_json, args.max_samples, pure=False)
                       for path in paths]
            # gather keeps the order of the futures, which is the order of the partitions.
            combined = combine(client.gather(futures), min(args.max_samples, CONTRACT.get("max_findings", 2**64)))
        whole = quorvalent.check_partitions_arrow([open_partition(path) for path in paths], contract_json,
                                                  max_samples=args.max_samples)

    print(f"{combined['rows']} rows in {len(paths)} partitions on {args.workers} workers: "
          f"{combined['violation_count']} violations, first at row "
          f"{combined['findings'][0]['row'] if combined['findings'] else None}")
    same = all(combined[key] == whole[key] for key in combined)
    print("equal to check_partitions_arrow:", same)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
