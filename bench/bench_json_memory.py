"""Memory held while a text from outside is read: bytes of process growth per byte of text, for the shapes that
cost the most per byte, through each entry point that reads them.

Run with one or more builds of the module side by side (a directory holding _quorvalent, or "installed"):
    .venv/bin/python bench/bench_json_memory.py [--mib 10] [--build before=DIR] [--build after=DIR] [--only TEXT]

Every row runs once per build, each in a fresh child process: the child builds the text, makes the same call on
a text of the same shape a thousandth the size (so that the module's code and the libraries' first-use pages
are not counted), resets its peak resident set (/proc/self/clear_refs), makes the call and prints how far the
peak grew over what it held before (the text itself is held before, so it is not counted; the module's own copy
of it is). The goal is at most 16 bytes per byte of text. Most calls end in an error (the text is no receipt,
report or contract): it is raised only after the whole text has been read, which is what is measured.

The shapes: arrays of one-digit numbers, of empty strings and of empty objects (the most values per byte), and
one object of many short names written out of their byte order (the most members per byte, each to be sorted; the
receipt verifier also looks for a repeated name among them); and a contract whose one column pattern fills the
text, for the pattern compiler. A row is a shape of text and an entry point (SHAPES,
ENTRIES); a row of its own goes into ROWS.
"""
import argparse
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
MIB = 1 << 20

CHILD = r"""
import sys
module_dir, size, shape, entry = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
if module_dir != "installed":
    sys.path.insert(0, module_dir)
import _quorvalent as qv
import pyarrow as pa

def repeated(element, size):
    # A JSON array of `element` repeated to fill about `size` bytes.
    return "[" + ",".join([element] * max(1, size // (len(element) + 1))) + "]"

def pattern_contract(size):
    # A contract whose one column pattern fills about `size` bytes: a literal, refused at RE2's program limit.
    head = '{"version": "quorvalent.contract.v2", "columns": {"s": {"pattern": "'
    return head + "a" * max(1, size - len(head) - 4) + '"}}}'

def members(size):
    # One object of short names 0, 1, 2, ... written in an order that is not their byte order ("10" < "2").
    count = max(1, size // 10)
    return "{" + ",".join(f'"{i}":0' for i in range(count)) + "}"

SHAPES = {
    "one-digit numbers": lambda size: repeated("1", size),
    "empty strings": lambda size: repeated('""', size),
    "empty objects": lambda size: repeated("{}", size),
    "10 MB pattern": pattern_contract,
    "members unordered": members,
}
TABLE = pa.table({"x": pa.array([1], pa.int64()), "s": pa.array(["a"])})
ENTRIES = {
    "receipt verifier": lambda text: qv.verify_quorv_receipt_any(text),
    "review renderer": lambda text: qv.review_markdown_json(text, "{}", "bench", []),
    "contract reader": lambda text: qv.check_arrow(TABLE, text),
}

def call(text):
    try:
        ENTRIES[entry](text)
        return "returned"
    except Exception as error:
        return type(error).__name__ + ": " + str(error)[:48]

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

call(SHAPES[shape](max(64, size // 1000)))
text = SHAPES[shape](size)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
held = status("VmRSS:")
outcome = call(text)
print(status("VmHWM:") - held, len(text.encode()))
print(outcome)
"""

SHAPES = ("one-digit numbers", "empty strings", "empty objects", "members unordered")
ENTRIES = ("receipt verifier", "review renderer", "contract reader")
ROWS = [(shape, entry) for shape in SHAPES for entry in ENTRIES] + [("10 MB pattern", "contract reader")]


def measure(module_dir, size, shape, entry):
    """(bytes of growth per byte of text, the call's outcome) in a fresh child."""
    out = subprocess.run([sys.executable, "-c", CHILD, module_dir, str(size), shape, entry],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    growth, text_bytes = map(int, out[0].split())
    return growth / text_bytes, out[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=float, default=10, help="size of each text in MiB")
    parser.add_argument("--build", action="append", metavar="NAME=DIR",
                        help="a build to measure (repeatable); default: installed=installed")
    parser.add_argument("--only", help="run only the rows whose shape or entry contains this text")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in (args.build or ["installed=installed"])]
    size = int(args.mib * MIB)
    print(f"bytes held per byte of text, {args.mib:g} MiB texts; goal: at most 16")
    header = f"{'shape':<20} {'entry':<18}" + "".join(f" {name:>10}" for name, _ in builds)
    print(header)
    print("-" * len(header))
    for shape, entry in ROWS:
        if args.only and args.only not in shape and args.only not in entry:
            continue
        results = [measure(os.path.abspath(d) if d != "installed" else d, size, shape, entry) for _, d in builds]
        print(f"{shape:<20} {entry:<18}" + "".join(f" {ratio:>10.1f}" for ratio, _ in results) +
              f"   ({results[-1][1]})")


if __name__ == "__main__":
    main()
