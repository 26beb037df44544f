"""Peak resident memory of each call that holds exact stores or spill files, against its max_memory_bytes.

Run after the module is installed (or with QV_TEST_MODULE_DIR pointing at a build directory):
    .venv/bin/python bench/bench_peak_memory.py [--rows 4000000] [--memory 67108864 1073741824] [--only NAME] [--warm ROWS]

Each call runs once in a fresh child process: the child builds its data, resets its peak resident set
(/proc/self/clear_refs), makes the call and prints how far the peak grew over what it held before the call (the
data included). Calls, on the other benchmarks' data: check_arrow with `unique` on an int64 and a text column
(bench_check), a reference rule (bench_dataset_rules), profile_arrow with exact distinct counts (bench_profile),
detect_leakage_arrow in key mode with a fifth as many test rows (bench_leakage) and the partitioned diff_arrow
(bench_diff). No row_count_hint anywhere. Prints the growth, what the limit allows beside it and the excess, if
any, over the limit plus the fixed scratch the README documents (SCRATCH below). A cold call also faults in the
module's code (4 MiB of text) and the first-use pages of the libraries it calls, which the growth then counts;
--warm makes the same call on a small table first, in the same child, so that only the call's own memory shows.
"""
import argparse
import os
import pathlib
import subprocess
import sys

MIB = 1 << 20
# The README's fixed scratch beside max_memory_bytes: 32 read buffers of 64 KiB, the text sorts' 1.5 MiB, the
# hash staging and a few 8 KiB write buffers, rounded up to whole MiB.
SCRATCH = 4 * MIB
CASES = ("check", "reference", "profile", "leakage", "diff")

CHILD = """
import os, sys
sys.path.insert(0, {bench!r})
if os.environ.get("QV_TEST_MODULE_DIR"):
    sys.path.insert(0, os.environ["QV_TEST_MODULE_DIR"])
import _quorvalent as qv
rows, case, memory, warm = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
limits = {{"max_memory_bytes": memory}}
def make(rows):
    if case == "check":
        import bench_check as b
        table, document = b.make_table(rows), b.contract(unique=True)
        return lambda: qv.check_arrow(b.batches(table, 65536), document, **limits)
    if case == "reference":
        import bench_dataset_rules as b
        table, reference = b.make_reference(rows)
        return lambda: b.ours(table, b.REFERENCE, memory, reference)
    if case == "profile":
        import bench_profile as b
        table = b.table(rows)
        return lambda: qv.profile_arrow(table.to_reader(max_chunksize=65536), distinct="exact", **limits)
    if case == "leakage":
        import bench_leakage as b
        train, test = b.tables(rows, rows // 5)
        return lambda: qv.detect_leakage_arrow(train, test, ["id"], **limits)
    import bench_diff as b
    before, after, _ = b.tables(rows)
    return lambda: qv.diff_arrow(before.to_reader(max_chunksize=65536), after.to_reader(max_chunksize=65536),
                                 ["id"], spill="auto", max_temp_bytes=64 << 30, **limits)
if warm:
    make(warm)()
call = make(rows)
def status(key):
    for text in open("/proc/self/status"):
        if text.startswith(key):
            return int(text.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
held = status("VmRSS:")
result = call()
print(status("VmHWM:") - held, result.get("metrics", {{}}).get("peak_memory_bytes", -1))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=4_000_000)
    parser.add_argument("--memory", type=int, nargs="*", default=[64 * MIB, 1 << 30])
    parser.add_argument("--only", help="run only the calls whose name contains this text")
    parser.add_argument("--warm", type=int, default=0, metavar="ROWS",
                        help="first make the same call on this many rows, so that the pages of code and of the "
                             "libraries' first use that it faults in are not counted as the call's memory")
    args = parser.parse_args()
    here = str(pathlib.Path(__file__).resolve().parent)
    warmed = f", after a call on {args.warm:,} rows" if args.warm else ""
    print(f"peak resident memory growth of one call, {args.rows:,} rows, each in a fresh process{warmed}")
    for memory in args.memory:
        for case in CASES:
            if args.only and args.only not in case:
                continue
            out = subprocess.run([sys.executable, "-c", CHILD.format(bench=here), str(args.rows), case,
                                  str(memory), str(args.warm)], capture_output=True, text=True, env=os.environ)
            if out.returncode:
                print(f"  {case:<10} max_memory_bytes {memory / MIB:6.0f} MiB failed:\n{out.stderr}")
                continue
            grown, reported = (int(v) for v in out.stdout.split()[-2:])
            excess = grown - memory - SCRATCH
            shown = f", reported peak_memory_bytes {reported / MIB:7.1f} MiB" if reported >= 0 else ""
            print(f"  {case:<10} max_memory_bytes {memory / MIB:6.0f} MiB: peak RSS grew {grown / MIB:7.1f} MiB{shown}"
                  f"{f', {excess / MIB:.1f} MiB over limit + scratch' if excess > 0 else ''}")


if __name__ == "__main__":
    main()
