"""Diff keys crafted to flood a hash table or one partition: diff_arrow over Binary keys that all collide under the
diff's former unseeded key mix, against random keys of the same size, in memory and partitioned; and over int64
keys whose key bytes' BLAKE3 digests all share the six bits that choose the partition, against random int64 keys,
partitioned under 64 MiB and under 1 MiB.

Run after the test command has installed the module (or with PYTHONPATH naming a build's module directory):
    .venv/bin/python bench/bench_diff_flood.py [--memory-rows 40000] [--partitioned-rows 200000]
        [--partition-rows 200000] [--repeat 3]
Each key is one Binary cell of 15 bytes, so its key bytes are 40: the column position, the encoding's length, the
type tag, the value's length and the value. The former mix folded those bytes in eight at a time with steps that
can each be inverted, so for any first seven value bytes there are last eight that bring its state to one chosen
value: every crafted key then had one hash. `after` holds the same keys with every hundredth row's value column
changed. The int64 keys of one partition are found by trying keys in turn (the blake3 package; some seconds).
Prints the best of --repeat wall-clock times of each diff, crafted and random, and whether the crafted keys stay
within 3 x the time of random keys plus 0.3 s.
"""
import argparse
import os
import time

import random

import blake3
import pyarrow as pa

import _quorvalent as qv

MASK = (1 << 64) - 1
STEP = 0xBF58476D1CE4E5B9
STEP_INVERSE = pow(STEP, -1, 1 << 64)


def former_step(h, word):
    h = ((h ^ word) * STEP) & MASK
    return h ^ (h >> 31)


def undo_shift(z):
    """The y with y ^ (y >> 31) == z."""
    return z ^ (z >> 31) ^ (z >> 62)


def crafted_values(count, seed=61):
    """15-byte values whose key bytes all reach one state of the former mix, so all have one hash."""
    rng = __import__("random").Random(seed)
    prefix = (0).to_bytes(8, "little") + (24).to_bytes(8, "little") + bytes([21]) + (15).to_bytes(8, "little")
    state = 0x9E3779B97F4A7C15 ^ 40
    for at in (0, 8, 16):
        state = former_step(state, int.from_bytes(prefix[at:at + 8], "little"))
    target = 0x0123456789ABCDEF
    before_target = (undo_shift(target) * STEP_INVERSE) & MASK  # the (state ^ word) the last step must see
    values = set()
    while len(values) < count:
        head = rng.getrandbits(56).to_bytes(7, "little")
        word3 = int.from_bytes(prefix[24:25] + head, "little")
        word4 = former_step(state, word3) ^ before_target
        values.add(head + word4.to_bytes(8, "little"))
    return sorted(values)


def random_values(count):
    values = set()
    while len(values) < count:
        values.add(os.urandom(15))
    return sorted(values)


def sides(values):
    keys = pa.array(values, pa.binary())
    amount = pa.array(range(len(values)), pa.int64())
    changed = pa.array([a + 1 if a % 100 == 0 else a for a in range(len(values))], pa.int64())
    return pa.table({"k": keys, "amount": amount}), pa.table({"k": keys, "amount": changed})


def int_key_bytes(value):
    """Key bytes of an Int64 key at schema position 0: position, encoding length, type tag and value."""
    return (0).to_bytes(8, "little") + (9).to_bytes(8, "little") + b"\x04" + value.to_bytes(8, "little", signed=True)


def one_partition_ints(count, seed=5):
    """Distinct int64 keys whose key bytes' BLAKE3 has the low six bits of its first byte zero: partition 0."""
    rng = random.Random(seed)
    values = set()
    while len(values) < count:
        value = rng.getrandbits(63)
        if blake3.blake3(int_key_bytes(value)).digest()[0] & 63 == 0:
            values.add(value)
    return sorted(values)


def random_ints(count, seed=6):
    return sorted(random.Random(seed).sample(range(1 << 62), count))


def int_sides(values):
    keys = pa.array(values, pa.int64())
    rows = len(values)
    amount = pa.array([v / 7 for v in range(rows)], pa.float64())
    label = pa.array([f"item-{v & 4095}" for v in range(rows)])
    qty = pa.array([v & 63 for v in range(rows)], pa.int64())
    changed = pa.array([v / 7 + (1 if v % 100 == 0 else 0) for v in range(rows)], pa.float64())
    return (pa.table({"k": keys, "amount": amount, "label": label, "qty": qty}),
            pa.table({"k": keys, "amount": changed, "label": label, "qty": qty}))


def diff_seconds(values, repeat, make_sides=sides, **kwargs):
    before, after = make_sides(values)
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = qv.diff_arrow(before.to_reader(max_chunksize=65536), after.to_reader(max_chunksize=65536), ["k"],
                               **kwargs)
        seconds = time.perf_counter() - start
        assert result["changed_count"] == (len(values) + 99) // 100, result["changed_count"]
        best = seconds if best is None else min(best, seconds)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memory-rows", type=int, default=40_000)
    parser.add_argument("--partitioned-rows", type=int, default=200_000)
    parser.add_argument("--partition-rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"module {qv.__file__}")
    cases = (("in memory", args.memory_rows, crafted_values, random_values, sides, {"spill": "never"}),
             ("partitioned", args.partitioned_rows, crafted_values, random_values, sides,
              {"spill": "auto", "max_temp_bytes": 64 << 30}),
             ("partition 0", args.partition_rows, one_partition_ints, random_ints, int_sides,
              {"spill": "auto", "max_memory_bytes": 64 << 20}),
             # Under 1 MiB the one partition is split at the merge, the random keys' 64 are merged whole.
             ("partition 0, 1 MiB", args.partition_rows, one_partition_ints, random_ints, int_sides,
              {"spill": "auto", "max_memory_bytes": 1 << 20, "max_temp_bytes": 64 << 30}))
    for label, rows, crafted_keys, random_keys, make_sides, kwargs in cases:
        try:
            crafted = diff_seconds(crafted_keys(rows), args.repeat, make_sides, **kwargs)
            plain = diff_seconds(random_keys(rows), args.repeat, make_sides, **kwargs)
        except qv.QuorValentError as error:  # an older build's refusal is a result of its own
            print(f"  {label:<18} {rows:>8,} keys  refused: {type(error).__name__}: {error}")
            continue
        bound = 3 * plain + 0.3
        verdict = "within" if crafted <= bound else "OVER"
        print(f"  {label:<18} {rows:>8,} keys  crafted {crafted:7.3f} s  random {plain:7.3f} s  "
              f"ratio {crafted / plain:7.2f}  bound {bound:6.3f} s: {verdict}")


if __name__ == "__main__":
    main()
