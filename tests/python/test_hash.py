import json
import os
import random
import subprocess
import sys

import blake3
import pytest


@pytest.fixture(params=["portable", "sse4.1", "avx2", "avx512"])
def backend(request, qvtest):
    """Runs a test once per compression backend the CPU supports, restoring the default afterwards."""
    if request.param not in qvtest.blake3_backends():
        pytest.skip(f"{request.param} not supported here")
    saved = qvtest.blake3_backend()
    qvtest.blake3_backend(request.param)
    yield request.param
    qvtest.blake3_backend(saved)


def test_vectors_through_the_module(qvtest, vectors, backend):
    data = json.loads((vectors / "blake3" / "test_vectors.json").read_text())
    key = data["key"].encode()
    rng = random.Random(3)
    for case in data["cases"]:
        n = case["input_len"]
        message = bytes(i % 251 for i in range(n))
        cuts = sorted(rng.randrange(n + 1) for _ in range(rng.randrange(5))) if n else []
        assert qvtest.blake3_hex(message) == case["hash"][:64], n
        assert qvtest.blake3_hex(message, key, cuts) == case["keyed_hash"][:64], n


def test_random_inputs_match_the_blake3_package(qvtest, backend):
    rng = random.Random(251)
    sizes = [0, 1, 64, 1023, 1024, 1025, 4096, 4097, 65 * 1024 + 3, 600 * 1024 + 5]
    sizes += [rng.randrange(300_000) for _ in range(20)]
    for size in sizes:
        message = rng.randbytes(size)
        key = rng.randbytes(32)
        cuts = sorted(rng.randrange(size + 1) for _ in range(rng.randrange(6)))
        assert qvtest.blake3_hex(message, None, cuts) == blake3.blake3(message).hexdigest(), size
        assert qvtest.blake3_hex(message, key, cuts) == blake3.blake3(message, key=key).hexdigest(), size



def test_portable_switch_in_the_environment(qvtest):
    script = (
        "import _qvtest, blake3, os\n"
        "data = os.urandom(70000)\n"
        "assert _qvtest.blake3_hex(data) == blake3.blake3(data).hexdigest()\n"
        "print(_qvtest.blake3_backend())\n"
    )
    ext_dir = os.path.dirname(qvtest.__file__)
    for value, expected in [("1", "portable"), ("0", qvtest.blake3_backends()[-1])]:
        env = dict(os.environ, QV_BLAKE3_PORTABLE=value, PYTHONPATH=ext_dir)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        assert out.stdout.strip() == expected
