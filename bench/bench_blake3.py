"""BLAKE3 throughput: our hasher against the Python `blake3` package, single thread, on the same bytes.

Run after the test command has built the test-only module:
    .venv/bin/python bench/bench_blake3.py [--sizes-mib 1 64] [--pieces-kib 64 240] [--seconds 0.5]
                                           [--backends portable avx2]
Prints MiB/s for each side and the ratio ours / theirs (higher is better for us), for every compression backend
this CPU runs (the package always uses its own best): each size in one update, then 64 MiB in updates of each
piece size, as a stage in front of the hasher hands them over (64 KiB: HashStage; 240 KiB: the fingerprints'
feeder), which leaves every update's tree a top of few nodes to merge. Then nanoseconds per message of the
short-message hasher on the shapes its callers hash: leakage identities in key and full_row mode (a shared first
block), and the diff's row digests and key bytes, 64 to a call as the diff hands them over (checked against the
package).
"""
import argparse
import os
import pathlib
import struct
import sys
import time

import blake3

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext")))
import _qvtest  # noqa: E402


def best_rates(runs, size, times, rounds=7):
    """Best MiB/s of each run over rounds of `times` hashes of `size` bytes; the runs alternate within a round so
    that both sides see the same machine load."""
    best = [0.0] * len(runs)
    for _ in range(rounds):
        for index, run in enumerate(runs):
            start = time.perf_counter()
            run(times)
            elapsed = time.perf_counter() - start
            best[index] = max(best[index], size * times / elapsed / (1 << 20))
    return best


def theirs(data, times, piece=0):
    digest = None
    view = memoryview(data)
    for _ in range(times):
        if piece == 0:
            digest = blake3.blake3(data, max_threads=1).hexdigest()
            continue
        hasher = blake3.blake3(max_threads=1)
        for at in range(0, len(data), piece):
            hasher.update(view[at:at + piece])
        digest = hasher.hexdigest()
    return digest


def bench(size, seconds, backend, piece=0):
    data = os.urandom(size)
    assert _qvtest.blake3_repeat(data, 1, piece) == theirs(data, 1, piece), "digests differ"
    times = max(1, int(seconds * (1 << 30) / 4 / size))  # about `seconds` at 4 GiB/s
    ours_rate, theirs_rate = best_rates([lambda n: _qvtest.blake3_repeat(data, n, piece),
                                         lambda n: theirs(data, n, piece)], size, times)
    shape = f"{size >> 20:>4} MiB" + (f" in {piece >> 10:>3} KiB updates" if piece else " " * 19)
    print(f"{shape}  {backend:<9} ours {ours_rate:9.0f} MiB/s   blake3 {theirs_rate:9.0f} MiB/s"
          f"   ratio {ours_rate / theirs_rate:5.2f}")


def u64(value):
    return struct.pack("<Q", value)


def short_shapes(count=4096):
    """Messages laid out as the callers write them (tags, column prefixes, cells), and the messages per call."""
    rows = range(count)

    def column(position, name, type_text):
        return u64(position) + u64(len(name)) + name + u64(len(type_text)) + type_text + b"\1"

    key_head = b"quorvalent:leakage:key:v2\0" + column(0, b"id", b"int64")
    row_head = b"quorvalent:leakage:full-row:v2\0" + column(0, b"id", b"int64")
    label_head = column(1, b"label", b"utf8")

    def int_cell(value):
        return u64(9) + b"\x05" + u64(value)

    def text_cell(text):
        return u64(9 + len(text)) + b"\x0c" + u64(len(text)) + text

    ids = [(i * 0x9E3779B97F4A7C15) >> 2 & (2**62 - 1) for i in rows]
    key = [key_head + int_cell(v) for v in ids]
    full_row = [row_head + int_cell(v) + label_head + text_cell(str(v % 1000).encode()) for v in ids]
    diff_row = [b"quorvalent:diff-row:v2\0" + b"\1" + int_cell(i) + b"\1" + u64(9) + b"\x07" + struct.pack("<d", i / 7)
                + b"\1" + text_cell(b"item-%d" % (i & 4095)) + b"\1" + int_cell(i & 63) for i in rows]
    diff_key = [u64(0) + int_cell(i) for i in rows]
    diff_both = [m for pair in zip(diff_row, diff_key) for m in pair]
    return [("leakage key", key, 1024), ("leakage full_row", full_row, 1024), ("diff row digest", diff_row, 64),
            ("diff key", diff_key, 64), ("diff row and key", diff_both, 64)]


def bench_short(backend, rounds=7, times=40):
    for name, messages, per_call in short_shapes():
        calls = [messages[i:i + per_call] for i in range(0, len(messages), per_call)]
        assert _qvtest.blake3_short_repeat(calls[0], 1) == [blake3.blake3(m).hexdigest() for m in calls[0]]
        best = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            for call in calls:
                _qvtest.blake3_short_repeat(call, times)
            best = min(best, (time.perf_counter() - start) / (times * len(messages)))
        sizes = sorted(len(m) for m in messages)
        print(f"short   {backend:<9} {name:<17} {sizes[len(sizes) // 2]:>4} B  {best * 1e9:7.1f} ns/message")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes-mib", type=int, nargs="+", default=[1, 64])
    parser.add_argument("--pieces-kib", type=int, nargs="*", default=[64, 240])
    parser.add_argument("--seconds", type=float, default=0.3, help="rough length of one run per side")
    parser.add_argument("--backends", nargs="+", default=_qvtest.blake3_backends())
    args = parser.parse_args()
    default = _qvtest.blake3_backend()
    for size_mib in args.sizes_mib:
        for backend in args.backends:
            _qvtest.blake3_backend(backend)
            bench(size_mib << 20, args.seconds, backend)
    for piece_kib in args.pieces_kib:
        for backend in args.backends:
            _qvtest.blake3_backend(backend)
            bench(64 << 20, args.seconds, backend, piece_kib << 10)
    for backend in args.backends:
        _qvtest.blake3_backend(backend)
        bench_short(backend)
    _qvtest.blake3_backend(default)


if __name__ == "__main__":
    main()
