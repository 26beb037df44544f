"""Several exact-state rules in one contract, against plain Python: the same report (counts, findings and their
order, truncation, reference results) for every row-count hint and every memory budget; only the metrics say how
the stores got there."""
import json
import random

import pyarrow as pa
import pytest

MIB = 1 << 20


def random_data(rng, n):
    ids = [rng.randrange(n) for _ in range(n)]
    codes = [f"c{rng.randrange(n // 2)}-{'x' * rng.randrange(12)}" for _ in range(n)]
    a = [rng.randrange(n // 3) for _ in range(n)]
    b = [rng.randrange(3) for _ in range(n)]
    table = pa.table({"id": pa.array(ids, pa.int64()), "code": pa.array(codes), "a": pa.array(a, pa.int64()),
                      "b": pa.array(b, pa.int32())})
    dim = pa.table({"ref_id": pa.array(rng.sample(range(2 * n), n // 2), pa.int64())})
    return table, dim


def contract(distinct_max):
    return json.dumps({
        "version": "quorvalent.contract.v2",
        "columns": {"id": {"unique": True}, "code": {"unique": True}},
        "dataset_rules": {
            "composite_unique": [{"name": "ab", "columns": ["a", "b"]}],
            "distinct_count": {"a": {"max": distinct_max}},
            "references": [{"name": "fk", "columns": ["id"], "reference": "dim", "reference_columns": ["ref_id"]}],
        },
    })


def batches(table, size):
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=size))


@pytest.mark.parametrize("seed", [1, 2])
def test_every_hint_and_budget_gives_the_report_plain_python_gives(qv, tmp_path, monkeypatch, seed):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    rng = random.Random(seed)
    n = 40000 + rng.randrange(20000)
    table, dim = random_data(rng, n)
    columns = {name: table.column(name).to_pylist() for name in table.column_names}
    ref_keys = set(dim.column("ref_id").to_pylist())
    distinct_a = len(set(columns["a"]))
    document = contract(distinct_a - 1)

    # Plain Python: repeats of each unique column and of the composite key, the distinct count, the missing keys.
    repeats = {name: n - len(set(columns[name])) for name in ("id", "code")}
    pair_repeats = n - len(set(zip(columns["a"], columns["b"])))
    checked = set(columns["id"])
    reference = {"name": "fk", "reference": "dim", "reference_fingerprint": qv.fingerprint_arrow(dim, "v2"),
                 "reference_rows": dim.num_rows, "reference_distinct_keys": len(ref_keys),
                 "checked_distinct_keys": len(checked), "missing_distinct_keys": len(checked - ref_keys)}
    total = repeats["id"] + repeats["code"] + pair_repeats + 1 + len(checked - ref_keys)

    first = None
    runs = {}
    for memory in (MIB, 4 * MIB, 64 * MIB, 1 << 30):
        for hint in (None, 1, n, 10 * n):
            context = f"memory {memory} hint {hint}"
            report = qv.check_arrow(batches(table, 7000), document, row_count_hint=hint, max_memory_bytes=memory,
                                    references=[("dim", batches(dim, 5000))])
            assert report["violation_count"] == total, context
            assert report["references"] == [reference], context
            by_rule = {}
            for finding in report["findings"]:
                by_rule.setdefault((finding["rule"], finding["column"]), []).append(finding["row"])
            # The first duplicates of a unique column: its smallest repeated values, each at its later rows.
            for name in ("id", "code"):
                order = sorted(range(n), key=lambda i: (columns[name][i], i))
                seen, want = set(), []
                for i in order:
                    if columns[name][i] in seen:
                        want.append(i)
                    seen.add(columns[name][i])
                got = by_rule.get(("unique", name), [])
                assert got == want[:len(got)], f"{name}: {context}"
            # The metrics follow the budget alone: with room to spare nothing spills, whatever the hint.
            metrics = report["metrics"]
            runs.setdefault(memory, set()).add((metrics["exact_runs"], metrics["spill_bytes"]))
            assert metrics["peak_memory_bytes"] <= memory, context
            without = {k: v for k, v in report.items() if k not in ("metrics", "resources")}
            if first is None:
                first = without
            assert without == first, context
    assert len(runs[1 << 30]) == 1 and len(runs[64 * MIB]) == 1
    assert min(runs[MIB])[1] > max(runs[1 << 30])[1]
    assert list(tmp_path.iterdir()) == []
