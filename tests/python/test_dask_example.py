"""The example that checks partitions on a Dask cluster agrees with the partitioned check on one machine."""
import os
import pathlib
import subprocess
import sys

from conftest import ROOT, peer_module


def test_the_dask_example_equals_the_partitioned_check(qv):
    peer_module("distributed")
    # The workers load the module under test (in the sanitized run, with the sanitizers this process preloads).
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    path = [str(pathlib.Path(qv.__file__).parent)] + inherited
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    command = [sys.executable, str(ROOT / "examples" / "dask_partitions.py"), "--workers", "2", "--partitions", "5",
               "--rows", "20000", "--max-samples", "30"]
    out = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    # The example's data has four bad rows in every 1024 ids: 97 full runs of 1024 and four in the last 672 ids.
    assert "100000 rows in 5 partitions on 2 workers: 392 violations" in out.stdout
    assert out.stdout.splitlines()[-1] == "equal to check_partitions_arrow: True"
