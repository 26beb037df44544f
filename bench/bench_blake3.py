"""BLAKE3 throughput: our hasher against the Python `blake3` package, single thread, on the same bytes.

Run after the test command has built the test-only module:
    .venv/bin/python bench/bench_blake3.py [--sizes-mib 1 64] [--seconds 0.5] [--backends portable avx2]
Prints MiB/s for each side and the ratio ours / theirs (higher is better for us), for every compression backend
this CPU runs (the package always uses its own best).
"""
import argparse
import os
import pathlib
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


def theirs(data, times):
    digest = None
    for _ in range(times):
        digest = blake3.blake3(data, max_threads=1).hexdigest()
    return digest


def bench(size, seconds, backend):
    data = os.urandom(size)
    assert _qvtest.blake3_repeat(data, 1) == theirs(data, 1), "digests differ"
    times = max(1, int(seconds * (1 << 30) / 4 / size))  # about `seconds` at 4 GiB/s
    ours_rate, theirs_rate = best_rates([lambda n: _qvtest.blake3_repeat(data, n), lambda n: theirs(data, n)],
                                        size, times)
    print(f"{size >> 20:>4} MiB  {backend:<9} ours {ours_rate:9.0f} MiB/s   blake3 {theirs_rate:9.0f} MiB/s"
          f"   ratio {ours_rate / theirs_rate:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes-mib", type=int, nargs="+", default=[1, 64])
    parser.add_argument("--seconds", type=float, default=0.3, help="rough length of one run per side")
    parser.add_argument("--backends", nargs="+", default=_qvtest.blake3_backends())
    args = parser.parse_args()
    default = _qvtest.blake3_backend()
    for size_mib in args.sizes_mib:
        for backend in args.backends:
            _qvtest.blake3_backend(backend)
            bench(size_mib << 20, args.seconds, backend)
    _qvtest.blake3_backend(default)


if __name__ == "__main__":
    main()
