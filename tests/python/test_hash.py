import json
import random

import blake3


def test_vectors_through_the_module(qvtest, vectors):
    data = json.loads((vectors / "blake3" / "test_vectors.json").read_text())
    key = data["key"].encode()
    rng = random.Random(3)
    for case in data["cases"]:
        n = case["input_len"]
        message = bytes(i % 251 for i in range(n))
        cuts = sorted(rng.randrange(n + 1) for _ in range(rng.randrange(5))) if n else []
        assert qvtest.blake3_hex(message) == case["hash"][:64], n
        assert qvtest.blake3_hex(message, key, cuts) == case["keyed_hash"][:64], n


def test_random_inputs_match_the_blake3_package(qvtest):
    rng = random.Random(251)
    sizes = [0, 1, 64, 1023, 1024, 1025, 4096, 4097, 65 * 1024 + 3] + [rng.randrange(300_000) for _ in range(20)]
    for size in sizes:
        message = rng.randbytes(size)
        key = rng.randbytes(32)
        cuts = sorted(rng.randrange(size + 1) for _ in range(rng.randrange(6)))
        assert qvtest.blake3_hex(message, None, cuts) == blake3.blake3(message).hexdigest(), size
        assert qvtest.blake3_hex(message, key, cuts) == blake3.blake3(message, key=key).hexdigest(), size

