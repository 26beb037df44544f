"""A call's private temporary directory is made only when the call first writes a file, and a directory that
cannot be made is named in the error."""
import json
import os
import re
import subprocess
import sys

import pyarrow as pa
import pytest

V2 = "quorvalent.contract.v2"
UNIQUE = json.dumps({"version": V2, "columns": {"id": {"unique": True}}})
DATASET_RULES = json.dumps({"version": V2, "columns": {"id": {}, "v": {}}, "dataset_rules": {
    "distinct_count": {"id": {"min": 3}}, "composite_unique": [{"name": "k", "columns": ["id", "v"]}]}})


@pytest.fixture
def missing_tmpdir(tmp_path, monkeypatch):
    """TMPDIR naming a folder that does not exist."""
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    return missing


def test_calls_that_write_no_file_need_no_temporary_folder(qv, missing_tmpdir):
    three = pa.table({"id": [1, 2, 2]})
    two = pa.table({"id": [1, 2]})
    assert [f["rule"] for f in qv.check_arrow(three, UNIQUE)["findings"]] == ["unique"]
    pairs = pa.table({"id": [1, 2, 2], "v": [0, 0, 0]})
    assert [f["rule"] for f in qv.check_arrow(pairs, DATASET_RULES)["findings"]] == ["distinct_count",
                                                                                     "composite_unique"]
    assert qv.profile_arrow(three, distinct="exact")["columns"][0]["distinct_count"] == 2
    assert qv.suggest_arrow(two, infer_uniqueness=True)["dataset_rules"]["distinct_ratio"] == {"id": {"min": 1.0}}
    assert qv.detect_leakage_arrow(three, two, ["id"])["overlap_count"] == 2
    assert qv.detect_leakage_arrow(three, two, [])["overlap_count"] == 2
    assert qv.diff_arrow(two, two.slice(1), ["id"], spill="never")["removed_keys"] == ["1"]
    assert qv.diff_arrow(two, two.slice(1), ["id"])["removed_keys"] == ["1"]  # partitioned, all in memory
    assert not missing_tmpdir.exists()


# Each call, and the prefix of its directory's name.
SPILLING = {
    "unique": (lambda qv, t: qv.check_arrow(t, UNIQUE, max_memory_bytes=64 << 10), ".tmp"),
    "profile": (lambda qv, t: qv.profile_arrow(t, distinct="exact", max_memory_bytes=64 << 10), ".tmp"),
    "leakage": (lambda qv, t: qv.detect_leakage_arrow(t, t, ["id"], max_memory_bytes=64 << 10), ".tmp"),
    "diff": (lambda qv, t: qv.diff_arrow(t, t, ["id"], max_memory_bytes=1 << 20), "qv-"),
}


@pytest.mark.parametrize("call", sorted(SPILLING))
def test_a_call_that_must_spill_names_the_directory_it_cannot_make(qv, missing_tmpdir, call):
    table = pa.table({"id": list(range(20000 if call != "diff" else 200000))})
    run, prefix = SPILLING[call]
    with pytest.raises(qv.QuorValentIoError) as info:
        run(qv, table)
    assert info.value.code == "QV_IO"
    assert re.fullmatch(re.escape(f"Temporary directory `{missing_tmpdir}/{prefix}") + "[0-9a-f]{16}"
                        + re.escape("` cannot be created: No such file or directory"), str(info.value))
    # With the folder there, the same call spills into a directory of its own, gone when it returns.
    missing_tmpdir.mkdir()
    run(qv, table)
    assert list(missing_tmpdir.iterdir()) == []


def test_a_process_killed_during_a_call_leaves_its_directory(qv, tmp_path):
    # The call spills into its directory, then its stream kills the process between two batches.
    script = """
import os, signal, sys
sys.path[:0] = sys.argv[1:]
import _quorvalent as qv, pyarrow as pa
table = pa.table({"x": list(range(20000))})
def batches():
    yield from table.to_batches()
    os.kill(os.getpid(), signal.SIGKILL)
qv.profile_arrow(pa.RecordBatchReader.from_batches(table.schema, batches()), "exact", max_memory_bytes=64 << 10)
"""
    paths = [os.path.dirname(qv.__file__), os.path.dirname(pa.__path__[0])]
    done = subprocess.run([sys.executable, "-c", script, *paths], env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == -9
    (left,) = os.listdir(tmp_path)
    assert left.startswith(".tmp") and os.listdir(tmp_path / left) != []
