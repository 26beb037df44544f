"""Diff keys crafted to flood a hash table: diff_arrow over Binary keys that all collide under the diff's former
unseeded key mix, against random keys of the same size, in memory and partitioned.

Run after the test command has installed the module (or with PYTHONPATH naming a build's module directory):
    .venv/bin/python bench/bench_diff_flood.py [--memory-rows 40000] [--partitioned-rows 200000] [--repeat 3]
Each key is one Binary cell of 15 bytes, so its key bytes are 40: the column position, the encoding's length, the
type tag, the value's length and the value. The former mix folded those bytes in eight at a time with steps that
can each be inverted, so for any first seven value bytes there are last eight that bring its state to one chosen
value: every crafted key then had one hash. `after` holds the same keys with every hundredth row's value column
changed. Prints the best of --repeat wall-clock times of each diff, crafted and random, and whether the crafted
keys stay within 3 x the time of random keys plus 0.3 s.
"""
import argparse
import os
import time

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


def diff_seconds(values, repeat, **kwargs):
    before, after = sides(values)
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
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"module {qv.__file__}")
    for label, rows, kwargs in (("in memory", args.memory_rows, {"spill": "never"}),
                                ("partitioned", args.partitioned_rows, {"spill": "auto", "max_temp_bytes": 64 << 30})):
        crafted = diff_seconds(crafted_values(rows), args.repeat, **kwargs)
        plain = diff_seconds(random_values(rows), args.repeat, **kwargs)
        bound = 3 * plain + 0.3
        verdict = "within" if crafted <= bound else "OVER"
        print(f"  {label:<12} {rows:>8,} keys  crafted {crafted:7.3f} s  random {plain:7.3f} s  "
              f"ratio {crafted / plain:7.2f}  bound {bound:6.3f} s: {verdict}")


if __name__ == "__main__":
    main()
