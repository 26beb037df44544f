"""Parse and canonicalise speed of the JSON documents the module writes, for two or more builds side by side.

Run with build directories that hold _quorvalent and pyext/_qvtest (the test command's build/cpp):
    .venv/bin/python bench/bench_json_speed.py --build before=DIR --build after=DIR [--seconds 0.3] [--rounds 5]

Documents, made once with the first build: a validation report with 100 findings (a contract of 50 columns over
a table where one column breaks its rule in every row), its evidence, a version 1 receipt over the report, a
version 2 receipt over the evidence, and that contract of 50 columns. For each document and build: microseconds
to read the text into a value (parse) and to write an already read value as canonical JSON (canonical), the
best of --rounds rounds; within a round the builds run one after the other, each in its own process, so both see
the same load. The canonical sizes of the builds must agree. Prints each build's times and the ratio of every
build to the first (below 1: faster than the first).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

CHILD = r"""
import json, sys, time
build, documents, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
sys.path.insert(0, build + "/pyext")
import _qvtest
for name, text in json.load(open(documents)).items():
    for mode in ("parse", "canonical"):
        times = 1
        while True:  # grow the count until a run takes a tenth of the time asked
            start = time.perf_counter()
            size = _qvtest.json_repeat(text, times, mode)
            elapsed = time.perf_counter() - start
            if elapsed > seconds / 10:
                break
            times *= 4
        times = max(1, int(times * seconds / elapsed))
        start = time.perf_counter()
        size = _qvtest.json_repeat(text, times, mode)
        print(name, mode, (time.perf_counter() - start) / times * 1e6, size)
"""


def documents(build):
    """The texts the benchmark reads, made by the first build's module."""
    sys.path.insert(0, build)
    import pyarrow as pa
    import _quorvalent as qv

    rows = 1000
    columns = {f"c{i:02}": {"not_null": True, "min": 0, "max": 1_000_000} for i in range(50)}
    columns["c00"]["min"] = rows  # every row breaks it
    contract = json.dumps({"version": "quorvalent.contract.v2", "columns": columns, "max_findings": 100})
    table = pa.table({name: pa.array(range(rows), pa.int64()) for name in columns})
    checked = qv.check_with_evidence_arrow(table, contract, max_samples=100)
    report, evidence = json.dumps(checked["report"]), json.dumps(checked["evidence"])
    assert len(checked["report"]["findings"]) == 100, len(checked["report"]["findings"])
    key = qv.generate_signing_keypair()["private_key"]
    return {
        "report": report,
        "evidence": evidence,
        "receipt v1": json.dumps(qv.sign_quorv_receipt(report, key)),
        "receipt v2": json.dumps(qv.sign_evidence_receipt(evidence, key)),
        "contract": contract,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, metavar="NAME=DIR")
    parser.add_argument("--seconds", type=float, default=0.3, help="time of one measurement")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    builds = [(name, os.path.abspath(d)) for name, d in (b.split("=", 1) for b in args.build)]
    texts = documents(builds[0][1])
    best = {}  # (build, document, mode) -> microseconds
    sizes = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "documents.json"
        path.write_text(json.dumps(texts))
        for _ in range(args.rounds):
            for name, build in builds:
                out = subprocess.run([sys.executable, "-c", CHILD, build, str(path), str(args.seconds)],
                                     capture_output=True, text=True, check=True).stdout
                for line in out.splitlines():
                    *document, mode, micros, size = line.split()
                    key = (name, " ".join(document), mode)
                    best[key] = min(best.get(key, float("inf")), float(micros))
                    sizes.setdefault((" ".join(document), mode), set()).add(size)
    for key, seen in sizes.items():
        assert len(seen) == 1, f"canonical sizes differ for {key}: {seen}"
    print("microseconds per document (best of rounds); ratio to " + builds[0][0])
    header = f"{'document':<12} {'bytes':>7} {'mode':<10}" + "".join(f" {name:>10}" for name, _ in builds) + \
             "".join(f" {name + '/' + builds[0][0]:>14}" for name, _ in builds[1:])
    print(header)
    print("-" * len(header))
    for document, text in texts.items():
        for mode in ("parse", "canonical"):
            times = [best[(name, document, mode)] for name, _ in builds]
            print(f"{document:<12} {len(text):>7} {mode:<10}" + "".join(f" {t:>10.2f}" for t in times) +
                  "".join(f" {t / times[0]:>14.2f}" for t in times[1:]))


if __name__ == "__main__":
    main()
