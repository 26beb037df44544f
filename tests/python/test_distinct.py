"""The exact store seen from outside: summaries against a Counter-style oracle, run files against `blake3`."""
import collections
import os
import pathlib
import random
import struct
import tempfile

import pytest
from blake3 import blake3

SIGNED, UNSIGNED, FLOAT_BITS, BYTES = 0, 1, 2, 3
SAMPLES_ENTRY = 16
READER_BYTES = 368


@pytest.fixture
def scratch():
    """A directory for run files, in memory where possible: every run file is synced to stable storage."""
    parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=parent) as path:
        yield pathlib.Path(path)


def oracle_counts(values, rows, max_samples):
    """Distinct and duplicate counts from a Counter, samples from the entries in (value, row) order."""
    counter = collections.Counter(values)
    first_row = {}
    samples = []
    for value, row in sorted(zip(values, rows)):
        if value in first_row:
            if len(samples) < max_samples:
                samples.append((first_row[value], row))
        else:
            first_row[value] = row
    return {
        "distinct_count": len(counter),
        "duplicate_count": sum(counter.values()) - len(counter),
        "duplicate_samples": samples,
    }


def oracle_runs(kind, values, hint, max_samples):
    """The run metrics and peaks of a store that spills every `hint` entries and compacts past 32 runs.

    Values are short (at most 32 bytes), so a byte buffer always fills its entries before its arena.
    """
    def size(v):
        return 12 + len(v) if kind == BYTES else 16

    def longest(chunk):
        return max(len(v) for v in chunk) if kind == BYTES else 8

    def merge_memory(runs):
        return sum(READER_BYTES + r[1] for r in runs) + max(r[1] for r in runs) if runs else 0

    samples = max_samples * SAMPLES_ENTRY
    buffer_bytes = hint * (48 if kind == BYTES else 16)
    if len(values) <= hint:  # never spilled: finished in memory
        return {"runs_merged": 0, "spill_bytes": 0, "compactions": 0, "widest_merge": 0,
                "peak_memory_bytes": samples + (buffer_bytes if values else 0), "peak_temp_bytes": 0}
    runs = []  # (file bytes, longest value)
    temp_used = temp_peak = 0
    memory_peak = samples + (buffer_bytes if values else 0)
    compactions = widest = 0
    for start in range(0, len(values), hint):
        chunk = values[start:start + hint]
        runs.append((60 + sum(size(v) for v in chunk), longest(chunk)))
        temp_used += runs[-1][0]
        temp_peak = max(temp_peak, temp_used)
        while len(runs) > 32:
            group, runs = runs[:32], runs[32:]
            merged = (60 + sum(f - 60 for f, _ in group), max(l for _, l in group))
            temp_peak = max(temp_peak, temp_used + merged[0])
            memory_peak = max(memory_peak, samples + merge_memory(group))
            temp_used += merged[0] - sum(f for f, _ in group)
            runs.insert(0, merged)
            compactions += 1
            widest = 32
    memory_peak = max(memory_peak, samples + merge_memory(runs))
    return {
        "runs_merged": len(runs),
        "spill_bytes": sum(f for f, _ in runs),
        "compactions": compactions,
        "widest_merge": max(widest, len(runs)),
        "peak_memory_bytes": memory_peak,
        "peak_temp_bytes": temp_peak,
    }


def random_values(kind, rng, count, domain):
    if kind == SIGNED:
        pool = [rng.randrange(-2**63, 2**63) for _ in range(domain)]
    elif kind == UNSIGNED:
        pool = [rng.randrange(2**64) for _ in range(domain)]
    elif kind == FLOAT_BITS:
        specials = [0.0, -0.0, 1.0, -1.0, float("inf"), float("-inf"), float("nan")]
        floats = specials + [rng.uniform(-1e6, 1e6) for _ in range(domain)]
        pool = [struct.unpack("<Q", struct.pack("<d", f))[0] for f in floats] + [0x7FF8000000000001]
    else:
        pool = [bytes(rng.randrange(0x7E, 0x82) for _ in range(rng.randrange(0, 5))) for _ in range(domain)]
    return [rng.choice(pool) for _ in range(count)]


@pytest.mark.parametrize("kind", [SIGNED, UNSIGNED, FLOAT_BITS, BYTES])
def test_summary_matches_the_oracle_in_memory_and_spilled(qvtest, scratch, kind):
    for seed in range(12):
        rng = random.Random(seed * 10 + kind)
        count = rng.randrange(0, 700)
        values = random_values(kind, rng, count, rng.randrange(1, 80))
        rows = [rng.randrange(3 * count + 1) for _ in range(count)]
        max_samples = rng.choice([0, 1, 7, 1000])
        counts = oracle_counts(values, rows, max_samples)
        for hint in (None, 1, 2, 5, 40):
            directory = None if hint is None else str(scratch)
            got = qvtest.exact_store_summary(kind, values, rows, directory, hint, max_samples, 1 << 40)
            context = f"seed {seed} hint {hint}"
            for key, want in counts.items():
                assert got[key] == want, f"{key}: {context}"
            # Without a directory the default buffer takes every value in memory.
            want_runs = oracle_runs(kind, values, hint or (16384 if kind == BYTES else 65536), max_samples)
            for key, want in want_runs.items():
                assert got[key] == want, f"{key}: {context}"
            assert got["memory_used_after"] == 0 and got["temp_used_after"] == 0
    assert list(scratch.iterdir()) == []


def test_spilled_bytes_run_file_is_byte_exact(qvtest, scratch):
    data = qvtest.exact_spill_file(BYTES, [b"ab", b"a", b"ab"], [2, 9, 1], str(scratch))
    payload = b"".join(struct.pack("<I", len(v)) + v + struct.pack("<Q", r) for v, r in [(b"a", 9), (b"ab", 1), (b"ab", 2)])
    assert len(payload) == 41
    header = b"QVRUN001" + struct.pack("<HHQQ", 1, 4, 3, 41) + blake3(payload).digest()
    assert data == header + payload
    assert len(data) == 101


def test_long_spilled_bytes_run_file_is_byte_exact(qvtest, scratch):
    # Hundreds of KiB of records of every small length and a few values longer than the hasher's staging, so that
    # records and values straddle every point where the digest's input is handed over.
    rng = random.Random(37)
    values = [bytes(rng.randrange(256) for _ in range(rng.randrange(70))) for _ in range(6000)]
    values += [bytes(rng.randrange(256) for _ in range(n)) for n in (65535, 65536, 100001)]
    rows = rng.sample(range(1 << 40), len(values))
    data = qvtest.exact_spill_file(BYTES, values, rows, str(scratch))
    payload = b"".join(struct.pack("<I", len(v)) + v + struct.pack("<Q", r) for v, r in sorted(zip(values, rows)))
    assert len(payload) > 4 * 65536
    header = b"QVRUN001" + struct.pack("<HHQQ", 1, 4, len(values), len(payload)) + blake3(payload).digest()
    assert data == header + payload


def test_spilled_signed_run_file_is_byte_exact(qvtest, scratch):
    data = qvtest.exact_spill_file(SIGNED, [5, -3, 5], [1, 7, 0], str(scratch))
    payload = b"".join(struct.pack("<qQ", v, r) for v, r in [(-3, 7), (5, 0), (5, 1)])
    assert data == b"QVRUN001" + struct.pack("<HHQQ", 1, 1, 3, 48) + blake3(payload).digest() + payload


def test_store_errors_reach_python_as_their_exceptions(qvtest, scratch):
    with pytest.raises(qvtest.QuorValentIoError) as caught:
        qvtest.exact_store_summary(UNSIGNED, [1], [0], str(scratch / "missing"), None, 10, 1 << 30)
    assert str(caught.value) == "Exact-state temporary directory does not exist"
    assert caught.value.code == "QV_IO"
    with pytest.raises(qvtest.ResourceLimitError) as caught:
        qvtest.exact_store_summary(UNSIGNED, [1], [0], None, None, 10, 100)
    assert str(caught.value) == "Resource limit exceeded for memory: requested 160 with 0 used and 100 allowed"
    with pytest.raises(qvtest.QuorValentCorruptDataError) as caught:
        qvtest.exact_store_summary(BYTES, [b"x"], [0], None, None, 2**60, 1 << 30)
    assert str(caught.value) == "Exact sample size overflowed"
    assert caught.value.code == "QV_CORRUPT_PARTITION"
