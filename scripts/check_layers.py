#!/usr/bin/env python3
"""Checks that each folder of the engine includes only its own headers and those of the folders its table allows.

ALLOWED is the one table of the folders: for each, the other folders whose headers it may include. It is the
measured include graph, kept exact both ways: an include the table does not allow is refused at its line, and an
allowance that no file uses any longer is refused too, so the table always says what the code does. The table
itself must be acyclic (no folder reaches itself through the allowances), so the folders' include graph stays
acyclic. Every folder under src/ must stand in the table, and every folder of the table must exist, so a new
folder fails the check until it is placed.

Every `#include "..."` is resolved as the compiler does (beside the including file, then from src/); an
`#include <...>` is checked when its first name is a folder of src/. An include that names no file is refused
too: a check that cannot tell where an include goes must not pass it.

    python3 scripts/check_layers.py [SRC_DIR]

Prints each refusal as `file:line: ...` (or `src/folder: ...`) and exits 1; exits 0 with a one-line summary
otherwise. CTest runs it over src/ (the test SourceLayers).
"""
import pathlib
import re
import sys

ALLOWED = {
    "base": [],
    "hash": ["base"],
    "hashtable": ["base"],
    "text": ["base"],
    "regex": ["base", "text"],
    "json": ["base", "hash", "text"],
    "arrow": ["base", "text"],
    "encoding": ["arrow", "base", "hash"],
    "contract": ["base", "hash", "json", "text"],
    "plan": ["arrow", "base", "contract", "encoding", "hash", "json", "regex", "text"],
    "sort": ["base"],
    "distinct": ["base", "hash", "hashtable", "sort"],
    "execution": ["arrow", "base", "distinct", "encoding", "hashtable", "json", "plan", "text"],
    "evidence": ["arrow", "base", "contract", "encoding", "execution", "hash", "json", "plan", "text"],
    "receipt": ["base", "contract", "encoding", "evidence", "hash", "json"],
    "scan": ["arrow", "base", "distinct", "encoding", "hash", "hashtable", "json", "regex", "text"],
    "leakage": ["arrow", "base", "distinct", "encoding", "hash", "hashtable", "json", "sort", "text"],
    "diff": ["arrow", "base", "encoding", "hash", "hashtable", "json", "sort", "text"],
    "review": ["base", "json", "text"],
    "python": ["arrow", "base", "contract", "diff", "encoding", "evidence", "execution", "json", "leakage", "plan",
               "receipt", "review", "scan", "text"],
}

CXX_SUFFIXES = {".h", ".hh", ".hpp", ".inc", ".cc", ".cpp", ".cxx"}
SCRIPT = pathlib.Path(__file__).name
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def table_cycle(allowed):
    """A cycle of the table's allowances as a list of folders (first repeated last), or None."""
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for target in allowed.get(folder, []):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path + [target])
                if found:
                    return found
        state[folder] = "done"
        return None

    for folder in allowed:
        if folder not in state:
            found = visit(folder, [folder])
            if found:
                return found
    return None


def resolve(src, including, name, quoted):
    """The folder of src/ an include lands in: "" when it names no file there, None for a header from outside."""
    root = src.resolve()
    if not quoted and not (src / pathlib.PurePosixPath(name).parts[0]).is_dir():
        return None
    for candidate in ([including.parent / name] if quoted else []) + [src / name]:
        if candidate.is_file():
            found = candidate.resolve()
            parts = found.relative_to(root).parts if found.is_relative_to(root) else ()
            return parts[0] if len(parts) > 1 else ""
    return ""


def check(src, allowed=None):
    """Every refusal as a line of text, and the number of includes read."""
    src = pathlib.Path(src)
    allowed = ALLOWED if allowed is None else allowed
    problems = []
    cycle = table_cycle(allowed)
    if cycle:
        problems.append(f"{SCRIPT}: the table's allowances form a cycle: " + " -> ".join(cycle))
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in allowed:
            problems.append(f"{src.name}/{folder}: folder not placed in the table of {SCRIPT}")
    for folder in allowed:
        if folder not in folders:
            problems.append(f"{src.name}/{folder}: folder of the table does not exist")
    includes = 0
    used = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in CXX_SUFFIXES or not path.is_file():
            continue
        parts = path.relative_to(src).parts
        if len(parts) < 2:
            problems.append(f"{path.relative_to(src.parent)}: source file outside every folder")
            continue
        own = parts[0]
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            quoted = match.group(1) is not None
            name = match.group(1) or match.group(2)
            target = resolve(src, path, name, quoted)
            if target is None:
                continue
            includes += 1
            spelled = f'"{name}"' if quoted else f"<{name}>"
            where = f"{path.relative_to(src.parent)}:{number}: #include {spelled}"
            if target == "":
                problems.append(f"{where}: names no file of a folder of {src.name}/")
            elif target == own or own not in allowed:
                continue  # unplaced folders are reported once above
            elif target in allowed[own]:
                used.add((own, target))
            else:
                problems.append(f"{where}: {own} may not include {target} (its table entry allows "
                                f"{', '.join(allowed[own]) or 'no other folder'})")
    for folder in folders:
        for target in allowed.get(folder, []):
            if (folder, target) not in used:
                problems.append(f"{src.name}/{folder}: the table allows it to include {target}, which no file "
                                f"does; drop that allowance")
    if includes == 0:
        problems.append(f"{src.name}/: no include of the engine was read")
    return problems, includes


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "src"
    problems, includes = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s), allowance(s) or folder(s) differ from the table of {SCRIPT}")
        return 1
    print(f"{includes} includes across {len(ALLOWED)} folders follow the table of {SCRIPT}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
