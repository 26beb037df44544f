"""The README's Python blocks run as written, top to bottom in one namespace, and the results they show in comments
are the results they give; with the guides under docs/ they run where nothing is installed but the module, the
standard library and what the README's install line brings."""
import importlib
import importlib.metadata
import pathlib
import re
import subprocess
import sys
import tomllib

from conftest import ROOT
from doc_blocks import python_blocks, run_blocks

README = ROOT / "README.md"


def test_every_python_block_of_the_readme_runs_and_shows_its_results(qv, tmp_path, monkeypatch):
    blocks = python_blocks(README)
    assert len(blocks) >= 10
    monkeypatch.chdir(tmp_path)  # the blocks write files into the working directory
    assert run_blocks(blocks, "README") >= 10


def install_extras():
    """The extras of the install section's `pip install ".[extra,...]"`."""
    section = README.read_text().split("\n## Install\n", 1)[1].split("\n## ", 1)[0]
    (extras,) = re.findall(r'^pip install "\.\[([^\]]*)\]"$', section, re.M)
    return [extra.strip() for extra in extras.split(",")]


def distributions_brought(extras):
    """The distributions that installing the project with `extras` brings: its requirements and theirs."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    wanted = list(project.get("dependencies", []))
    for extra in extras:
        wanted += project["optional-dependencies"][extra]
    brought = {}
    while wanted:
        requirement = wanted.pop()
        if ";" in requirement and "extra" in requirement.split(";", 1)[1]:
            continue  # asked for only by an extra of that package
        name = re.match(r"[A-Za-z0-9._-]+", requirement).group(0)
        key = re.sub(r"[-_.]+", "-", name).lower()
        if key not in brought:
            brought[key] = importlib.metadata.distribution(name)
            wanted += brought[key].requires or []
    return list(brought.values())


def test_the_readme_and_the_guides_run_with_only_what_the_install_line_brings(qv, tmp_path):
    # A site of its own: the module and the distributions of the install line, linked from where they are
    # installed here; the interpreter runs without its site-packages (-S) and ignores the caller's paths (-I).
    site = tmp_path / "site"
    site.mkdir()
    package = pathlib.Path(importlib.import_module("quorvalent").__file__).parent
    entries = {pathlib.Path(qv.__file__), package}
    for distribution in distributions_brought(install_extras()):
        for file in distribution.files:
            top = file.parts[0]
            if top != ".." and not top.endswith((".dist-info", ".data")) and top != "__pycache__":
                entries.add(pathlib.Path(distribution.locate_file(top)))
    for entry in entries:
        (site / entry.name).symlink_to(entry)
    guides = [README, *sorted((ROOT / "docs").glob("*.md"))]
    runner = ROOT / "tests" / "python" / "doc_blocks.py"
    script = (f"import runpy, sys; sys.path.insert(0, {str(site)!r}); sys.argv = ['doc_blocks', "
              f"*{[str(g) for g in guides]!r}]; runpy.run_path({str(runner)!r}, run_name='__main__')")
    work = tmp_path / "work"
    work.mkdir()
    done = subprocess.run([sys.executable, "-I", "-S", "-c", script], cwd=work, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-4000:]
    ran = [line.split()[1].rstrip(":") for line in done.stdout.splitlines() if line.startswith("ran ")]
    assert ran == [guide.name for guide in guides]
