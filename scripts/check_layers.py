#!/usr/bin/env python3
"""Checks that each folder of the engine includes only its own headers and those of the folders below it.

LAYERS is the one table of the layers, lowest first. A file may include headers of its own folder and of any
folder on a lower line; a folder on its own line or above is refused, so the folders' include graph stays
acyclic. Every folder under src/ must stand in the table, and every folder of the table must exist, so a new
folder fails the check until it is placed.

Every `#include "..."` is resolved as the compiler does (beside the including file, then from src/); an
`#include <...>` is checked when its first name is a folder of src/. An include that names no file is refused
too: a check that cannot tell where an include goes must not pass it.

    python3 scripts/check_layers.py [SRC_DIR]

Prints each refused include as `file:line: ...` and exits 1; exits 0 with a one-line summary otherwise. CTest
runs it over src/ (the test SourceLayers).
"""
import pathlib
import re
import sys

LAYERS = [
    ["base"],
    ["hash", "text", "hashtable"],
    ["json"],
    ["arrow"],
    ["encoding"],
    ["contract"],
    ["plan"],
    ["distinct"],
    ["execution"],
    ["evidence"],
    ["receipt"],
    ["scan", "diff", "review"],
    ["python"],
]

CXX_SUFFIXES = {".h", ".hh", ".hpp", ".inc", ".cc", ".cpp", ".cxx"}
SCRIPT = pathlib.Path(__file__).name
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def layer_table():
    return {folder: level for level, folders in enumerate(LAYERS) for folder in folders}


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


def check(src):
    """Every refusal as a line of text, and the number of includes read."""
    src = pathlib.Path(src)
    levels = layer_table()
    problems = []
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in levels:
            problems.append(f"{src.name}/{folder}: folder not placed in the layer table of {SCRIPT}")
    for folder in levels:
        if folder not in folders:
            problems.append(f"{src.name}/{folder}: folder of the layer table does not exist")
    includes = 0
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
            elif target == own or own not in levels or target not in levels:
                continue  # unplaced folders are reported once above
            elif levels[target] == levels[own]:
                problems.append(f"{where}: {own} and {target} stand on one layer and may not include each other")
            elif levels[target] > levels[own]:
                problems.append(f"{where}: {own} (layer {levels[own]}) may not include {target} (layer "
                                f"{levels[target]}), which stands above it")
    if includes == 0:
        problems.append(f"{src.name}/: no include of the engine was read")
    return problems, includes


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "src"
    problems, includes = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) or folder(s) break the layers (lowest first): "
              + " < ".join("/".join(folders) for folders in LAYERS))
        return 1
    print(f"{includes} includes across {len(layer_table())} folders follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
