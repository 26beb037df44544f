"""The partitioned diff at every memory budget, against the Python model (diff_model.py): from a budget that
holds every partition in memory to one where partitions are written out and split at the merge, the events and
their order, the samples and the output files (JSON lines and Arrow IPC) are the same, over random batch layouts
and key types; the metrics are the files the call created; a damaged file is refused; nothing is left behind."""

import json
import random

import pyarrow as pa
import pyarrow.ipc
import pytest

from diff_model import check_result, first_repeat, int_key, model_diff, partition
from diff_model import tmpdir_env  # noqa: F401 (a fixture)

BUDGETS = [64 << 10, 256 << 10, 4 << 20, 1 << 30]

CORRUPT_TEXTS = {
    "Diff partition is truncated", "Diff partition magic is invalid", "Diff partition version is unsupported",
    "Diff partition header length is invalid", "Diff partition schema digest is invalid",
    "Diff partition file length is invalid", "Diff partition payload checksum is invalid",
    "Diff partition record exceeds max_record_bytes", "Diff record framing overflowed",
    "Diff record crosses the partition payload boundary", "Diff display key is not valid UTF-8",
    "Diff value count exceeds max_columns", "Diff record contains trailing bytes",
    "Diff partition record count leaves payload bytes", "Diff partition has trailing payload",
}


def key_columns(rng, kind, n):
    """n distinct keys of a kind, as columns, and the key names; "one partition" keys all share partition 0."""
    if kind == "int64":
        return {"id": pa.array(rng.sample(range(-10**12, 10**12), n), pa.int64())}, ["id"]
    if kind == "one partition":
        keys = []
        k = rng.randrange(10**9)
        while len(keys) < n:
            k += 1
            if partition(int_key(k)) == 0:
                keys.append(k)
        rng.shuffle(keys)
        return {"id": pa.array(keys, pa.int64())}, ["id"]
    if kind == "text":
        texts = rng.sample(range(10**9), n)
        return {"name": pa.array(["k" * rng.randrange(30) + str(t) for t in texts])}, ["name"]
    assert kind == "compound"
    pairs = rng.sample([(a, b) for a in range(-40, 40) for b in range(200)], n)
    return {"g": pa.array([a for a, _ in pairs], pa.int32()),
            "s": pa.array([None if b == 0 else f"s{b}" for _, b in pairs])}, ["g", "s"]


def random_pair(rng, kind, n):
    keys, names = key_columns(rng, kind, n + n // 10)
    values = {
        "x": pa.array([rng.choice([None, rng.random()]) for _ in range(n + n // 10)], pa.float64()),
        "t": pa.array([rng.choice(["", "a", "bb" * rng.randrange(20), None]) for _ in range(n + n // 10)]),
        "n": pa.array([rng.randrange(5) for _ in range(n + n // 10)], pa.int64()),
    }
    if rng.random() < 0.3:
        values["l"] = pa.array([None if rng.random() < 0.2 else [rng.randrange(9) for _ in range(rng.randrange(4))]
                                for _ in range(n + n // 10)], pa.list_(pa.int64()))
    whole = pa.table({**keys, **values})
    before = whole.slice(0, n)
    rows = before.to_pylist()
    after = []
    for row in rows:
        roll = rng.random()
        if roll < 0.1:
            continue
        if roll < 0.25:
            row = dict(row, n=row["n"] + 1)
        after.append(row)
    after += whole.slice(n).to_pylist()
    rng.shuffle(after)
    return before, pa.Table.from_pylist(after, schema=whole.schema), names


def events_of(path, fmt):
    if fmt == "jsonl":
        return [json.loads(line) for line in path.read_text("utf-8").splitlines()]
    events = []
    for row in pa.ipc.open_file(str(path)).read_all().to_pylist():
        event = {"kind": row["kind"], "key": row["key"]}
        if row["columns_json"] is not None:
            event["columns"] = json.loads(row["columns_json"])
        events.append(event)
    return events


def output_charge(path, fmt, events):
    """What the output file is charged: its bytes (JSON lines), or 4 * S + 4096 per event (Arrow), S being the
    bytes of its key and columns_json."""
    if fmt == "jsonl":
        return path.stat().st_size
    sizes = [len(e["key"].encode()) + (len(json.dumps(e["columns"], separators=(",", ":"))) if "columns" in e else 0)
             for e in events]
    return sum(4 * size + 4096 for size in sizes)


def chunked(rng, table):
    return table.to_reader(max_chunksize=rng.choice([1, 7, 100, 5000]))


@pytest.mark.parametrize("kind", ["int64", "one partition", "text", "compound"])
def test_every_budget_gives_the_same_diff(qvtest, tmpdir_env, tmp_path, kind):
    rng = random.Random(len(kind))
    before, after, keys = random_pair(rng, kind, rng.randrange(1500, 3000))
    expected = model_diff(before, after, keys, True)
    max_samples = rng.choice([0, 5, 100])
    for fmt in ("jsonl", "arrow"):
        outputs = set()
        for budget in BUDGETS:
            out = tmp_path / f"out.{fmt}"
            result, files = qvtest.diff_files(chunked(rng, before), chunked(rng, after), keys, budget, 1 << 34,
                                              max_samples, str(out), fmt, None)
            assert events_of(out, fmt) == expected, (fmt, budget)
            check_result(result, expected, max_samples)
            outputs.add(out.read_bytes())
            metrics = result["metrics"]
            assert metrics["partitions"] == len(files)
            assert metrics["temp_bytes"] == sum(size for _, size in files) + output_charge(out, fmt, expected)
            assert metrics["peak_memory_bytes"] <= budget
            assert metrics["output_records"] == len(expected)
            if budget == BUDGETS[-1]:
                assert files == []
            if budget == BUDGETS[0]:
                assert files
                if kind == "one partition":
                    assert any(name.startswith("piece") for name, _ in files)
            assert list(tmpdir_env.iterdir()) == []
        assert len(outputs) == 1, fmt


def test_metrics_are_the_same_on_every_run(qvtest, tmpdir_env):
    rng = random.Random(4)
    before, after, keys = random_pair(rng, "one partition", 2000)
    runs = [qvtest.diff_files(before, after, keys, 64 << 10, 1 << 34, 10, None, "jsonl", None) for _ in range(2)]
    assert runs[0] == runs[1]


def test_damaged_files_are_refused(qvtest, tmpdir_env):
    rng = random.Random(9)
    before, after, keys = random_pair(rng, "one partition", 4000)
    _, files = qvtest.diff_files(before, after, keys, 64 << 10, 1 << 34, 10, None, "jsonl", None)
    names = {name.split("-")[0] for name, _ in files}
    assert names == {"before", "after", "piece", "events", "removed"}, files
    # Headers (the first bytes of a file) and anywhere else, in partitions, pieces and the pieces' events.
    for k in sorted(rng.sample(range(len(files)), min(len(files), 12))):
        size = files[k][1]
        for offset in (rng.randrange(96), rng.randrange(size)):
            with pytest.raises(qvtest.QuorValentCorruptDataError) as caught:
                qvtest.diff_files(before, after, keys, 64 << 10, 1 << 34, 10, None, "jsonl", (k, offset))
            assert caught.value.code == "QV_CORRUPT_PARTITION"
            assert str(caught.value) in CORRUPT_TEXTS, (files[k], offset)
            assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("side", ["before", "after"])
def test_a_repeated_key_is_named_at_every_budget(qv, tmpdir_env, side):
    # Keys of one partition, so that small budgets split it at the merge: the repeat named is still the first in
    # the partition's order, and a repeat in `after` comes after the events before it.
    rng = random.Random(13)
    for _ in range(4):
        unique = [k for k in range(200000) if partition(int_key(k)) == 0][:1500]
        keys = unique + rng.sample(unique, rng.randrange(1, 4))
        rng.shuffle(keys)
        expected = first_repeat(keys, True)
        repeated = pa.table({"id": pa.array(keys, pa.int64()), "v": [str(k) for k in keys]})
        plain = pa.table({"id": pa.array(unique[:1400], pa.int64()), "v": ["x"] * 1400})
        pair = (repeated, plain) if side == "before" else (plain, repeated)
        for budget in BUDGETS:
            with pytest.raises(qv.QuorValentError, match=f"^Duplicate key `{expected}`; diff keys must be unique$"):
                qv.diff_arrow(*pair, ["id"], max_memory_bytes=budget)
        # In memory, the first repeat in stream order, its side held in more than one block.
        in_stream = first_repeat(keys, False)
        with pytest.raises(qv.QuorValentError, match=f"^Duplicate key `{in_stream}`; diff keys must be unique$"):
            qv.diff_arrow(*pair, ["id"], spill="never")
        assert list(tmpdir_env.iterdir()) == []
