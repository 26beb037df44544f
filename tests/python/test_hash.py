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


def test_short_messages_side_by_side_match_the_blake3_package(qvtest, backend):
    # Row-identity shapes: a shared tag and names before the cells (leading blocks equal to the first message's,
    # or one byte off), every length up to one chunk, and runs of one length that fill the lanes.
    rng = random.Random(52)
    first = rng.randbytes(1024)
    messages = [first[:200]]
    for n in range(1025):
        text = bytearray(first[:n] if n % 2 else rng.randbytes(n))
        if n % 7 == 3:
            text[rng.randrange(n)] ^= 0x80
        messages.append(bytes(text))
    messages += [first[:128] + rng.randbytes(5) for _ in range(19)]
    rest = messages[1:]
    rng.shuffle(rest)  # the first stays: the others' shared blocks are taken from it
    messages[1:] = rest
    for count in (1, 9, len(messages)):
        want = [blake3.blake3(m).hexdigest() for m in messages[:count]]
        assert qvtest.blake3_short_repeat(messages[:count], 1) == want, count



@pytest.mark.parametrize("shift, first", [("on", 1), ("on", 2), ("on", 256), ("before", 1), ("after", 1),
                                          ("random", 8)])
def test_digest_after_every_update_matches_the_package(qvtest, backend, shift, first):
    """Finalized after every update and fed on: updates ending on (or one byte around) chunk boundaries at odd and
    power-of-two chunk counts rebuild the tree's right edge in every shape (a lone first chunk, whole subtrees
    awaiting their merge, a partial chunk after whole ones); `first` chunks go in the first update."""
    rng = random.Random(f"prefix-{shift}")
    chunks = [n for n in [1, 2, 3, 4, 5, 8, 9, 16, 17, 31, 32, 33, 64, 100, 128, 255, 256, 257, 512, 513, 530]
              if n >= first]
    offset = {"on": lambda: 0, "before": lambda: -1, "after": lambda: 1, "random": lambda: rng.randrange(-1, 2)}
    cuts = sorted({max(0, 1024 * n + offset[shift]()) for n in chunks[:-1]})
    message = rng.randbytes(1024 * chunks[-1] + (7 if shift == "random" else 0))
    key = rng.randbytes(32)
    ends = cuts + [len(message)]
    assert qvtest.blake3_hex(message, None, cuts, True) == [blake3.blake3(message[:e]).hexdigest() for e in ends]
    assert qvtest.blake3_hex(message, key, cuts, True) == [blake3.blake3(message[:e], key=key).hexdigest()
                                                           for e in ends]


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
