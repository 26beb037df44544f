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
    """A directory for run files, in memory where possible: the tests write many small run files."""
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


def oracle_runs(kind, values, hint, max_samples, max_memory, spills):
    """The run metrics and peaks of a store that starts its buffer at the hint (or the default), doubles it while
    the memory budget grants the growth, spills a sorted run when a growth is refused (when `spills`) and keeps
    the emptied buffer for the next run unless a compaction follows, and compacts past 32 runs by merging the newest level of runs (or the newest two levels when the newest is one
    run), at most its oldest 32 runs, into one run a level higher. Finishing merges what the buffer still holds
    with the runs where it is, unless the readers' memory does not fit beside it: then it is spilled first."""
    default = 16384 if kind == BYTES else 65536
    entry_bytes = 48 if kind == BYTES else 16
    start = default
    if hint is not None:
        share = max(max_memory // 8 // entry_bytes, default)
        start = max(1, min(hint, 16777216 if kind == BYTES else 33554432, share))
    samples = max_samples * SAMPLES_ENTRY
    state = {"used": samples, "memory_peak": samples, "temp_used": 0, "temp_peak": 0, "compactions": 0,
             "widest": 0}
    runs = []  # [payload bytes, longest value, level]
    buf = None  # {"bytes": reserved, "entries": limit, "arena": limit, "values": [...], "arena_used": n}

    def size(v):
        return 12 + len(v) if kind == BYTES else 16

    def merge_memory(group):
        return sum(READER_BYTES + r[1] for r in group) + max(r[1] for r in group) if group else 0

    def reserve(n):
        if state["used"] + n > max_memory:
            return False
        state["used"] += n
        state["memory_peak"] = max(state["memory_peak"], state["used"])
        return True

    def allocate(first_len):
        entries = start
        if kind != BYTES:
            while not reserve(entries * 16):
                assert entries >= 2, "the oracle's budgets always fit one entry"
                entries //= 2
            return {"bytes": entries * 16, "entries": entries, "arena": 0, "values": [], "arena_used": 0}
        arena = min(entries * 32, 2**32 - 1)
        if entries * 32 < first_len:
            arena = first_len
        while not reserve(entries * 16 + arena):
            assert entries > 1 or arena > first_len
            arena, entries = max(arena // 2, first_len), max(entries // 2, 1)
        return {"bytes": entries * 16 + arena, "entries": entries, "arena": arena, "values": [], "arena_used": 0}

    def spill():
        nonlocal buf
        if buf is None:
            return
        if buf["values"]:
            payload = sum(size(v) for v in buf["values"])
            longest = max(len(v) for v in buf["values"]) if kind == BYTES else 8
            runs.append([payload, longest, 0])
            state["temp_used"] += payload + 60
            state["temp_peak"] = max(state["temp_peak"], state["temp_used"])
        state["used"] -= buf["bytes"]
        buf = None

    def group_start(last):
        first = last
        while first > 0 and runs[first - 1][2] == runs[last][2]:
            first -= 1
        return first

    def compact():
        while len(runs) > 32:
            first = group_start(len(runs) - 1)
            if len(runs) - first < 2:
                first = group_start(first - 1)
            group = runs[first:first + 32]
            merged = [sum(r[0] for r in group), max(r[1] for r in group), max(r[2] for r in group) + 1]
            state["temp_peak"] = max(state["temp_peak"], state["temp_used"] + merged[0] + 60)
            state["memory_peak"] = max(state["memory_peak"], state["used"] + merge_memory(group))
            state["temp_used"] += merged[0] + 60 - sum(r[0] + 60 for r in group)
            runs[first:first + 32] = [merged]
            state["compactions"] += 1
            state["widest"] = max(state["widest"], len(group))

    for v in values:
        length = len(v) if kind == BYTES else 8
        if buf is not None:
            room = buf["arena"] - buf["arena_used"]
            full = len(buf["values"]) >= buf["entries"] or (kind == BYTES and length > room)
            if full:
                if kind == BYTES:
                    arena_grow = 0 if length <= room else max(length - room, buf["arena"])
                    entry_grow = buf["entries"] if len(buf["values"]) >= buf["entries"] else 0
                else:
                    arena_grow, entry_grow = 0, buf["entries"]
                if reserve(entry_grow * 16 + arena_grow):
                    buf["bytes"] += entry_grow * 16 + arena_grow
                    buf["entries"] += entry_grow
                    buf["arena"] += arena_grow
                else:
                    assert spills, "the oracle's budgets without a directory never refuse a growth"
                    # The spilled buffer is kept for the next run unless a compaction follows or the value
                    # would not fit it.
                    kept = buf if buf["values"] else None
                    spill()
                    if kept is not None and len(runs) <= 32 and not (kind == BYTES and length > kept["arena"]):
                        reserve(kept["bytes"])
                        buf = dict(kept, values=[], arena_used=0)
                    compact()
        if buf is None:
            buf = allocate(length)
        buf["values"].append(v)
        buf["arena_used"] += length if kind == BYTES else 0
        compact()
    if not runs:  # finished in memory
        return {"runs_merged": 0, "spill_bytes": 0, "compactions": 0, "widest_merge": 0,
                "peak_memory_bytes": state["memory_peak"], "peak_temp_bytes": 0}
    compact()
    if buf is not None and state["used"] + merge_memory(runs) > max_memory:
        spill()
        compact()
    state["memory_peak"] = max(state["memory_peak"], state["used"] + merge_memory(runs))
    return {
        "runs_merged": len(runs),
        "spill_bytes": sum(r[0] + 60 for r in runs),
        "compactions": state["compactions"],
        "widest_merge": max(state["widest"], len(runs)),
        "peak_memory_bytes": state["memory_peak"],
        "peak_temp_bytes": state["temp_peak"],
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
    for seed in range(8):
        rng = random.Random(seed * 10 + kind)
        count = rng.choice([0, rng.randrange(700), rng.randrange(2000, 30000)])
        values = random_values(kind, rng, count, rng.randrange(1, 80))
        rows = [rng.randrange(3 * count + 1) for _ in range(count)]
        max_samples = rng.choice([0, 1, 7, 1000])
        counts = oracle_counts(values, rows, max_samples)
        samples = max_samples * SAMPLES_ENTRY
        # In memory with room to spare; then budgets whose buffers hold a few hundred entries at most beside
        # the readers' memory of a compaction or a final merge.
        cases = [(None, None, 1 << 40), (None, 1, 1 << 40), (str(scratch), None, 1 << 40), (str(scratch), 7, 1 << 40)]
        cases += [(str(scratch), hint, samples + room) for hint in (None, 1, 5, 40) for room in (14000, 30000)]
        for directory, hint, memory in cases:
            got = qvtest.exact_store_summary(kind, values, rows, directory, hint, max_samples, memory)
            context = f"seed {seed} hint {hint} memory {memory} directory {directory is not None}"
            for key, want in counts.items():
                assert got[key] == want, f"{key}: {context}"
            want_runs = oracle_runs(kind, values, hint, max_samples, memory, directory is not None)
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
