"""The layer check of src/ (run by CTest over the real tree) refuses every include its table does not allow, in
whatever form it is written, every allowance no file uses, a table with a cycle, and every folder the table does
not place."""
import importlib.util
import shutil

import pytest

from conftest import ROOT

_spec = importlib.util.spec_from_file_location("check_layers", ROOT / "scripts" / "check_layers.py")
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)


def tree_of_the_table(tmp_path):
    """src/ with one header per folder of the table, which includes one header of each folder it may include."""
    src = tmp_path / "src"
    for folder, targets in check_layers.ALLOWED.items():
        (src / folder).mkdir(parents=True)
        lines = [f'#include "{target}/{target}.h"' for target in targets] or ["#include <cstdint>"]
        (src / folder / f"{folder}.h").write_text("\n".join(lines) + "\n")
    (src / "base" / "base.cc").write_text('#include "base/base.h"\n')
    return src


def test_the_tables_includes_pass(tmp_path):
    problems, includes = check_layers.check(tree_of_the_table(tmp_path))
    assert problems == []
    assert includes == sum(len(targets) for targets in check_layers.ALLOWED.values()) + 1  # and base.cc's own


@pytest.mark.parametrize("folder, line, refusal", [
    ("json", '#include "encoding/encoding.h"', "json may not include encoding"),
    ("json", '#include "../encoding/encoding.h"', "json may not include encoding"),
    ("json", '  #  include <encoding/encoding.h>', "json may not include encoding"),
    ("base", '#include "python/python.h"', "base may not include python (its table entry allows no other folder)"),
    ("scan", '#include "diff/diff.h"', "scan may not include diff"),
    ("scan", '#include "plan/plan.h"', "scan may not include plan"),  # the patterns it shares are in regex/
    ("hash", '#include "text/text.h"', "hash may not include text"),
    ("distinct", '#include "plan/plan.h"', "distinct may not include plan"),  # below it, and still refused
    ("distinct", '#include "encoding/encoding.h"', "distinct may not include encoding"),
    ("contract", '#include "arrow/arrow.h"', "contract may not include arrow"),
    ("json", '#include "encoding/missing.h"', "names no file"),
    ("json", '#include "../../outside.h"', "names no file"),
])
def test_an_include_the_table_does_not_allow_is_refused_at_its_line(tmp_path, folder, line, refusal):
    src = tree_of_the_table(tmp_path)
    (tmp_path / "outside.h").write_text("")
    header = src / folder / f"{folder}.h"
    lines = header.read_text().count("\n")
    header.write_text(header.read_text() + line + "\n")
    problems, _ = check_layers.check(src)
    assert len(problems) == 1, problems
    assert problems[0].startswith(f"src/{folder}/{folder}.h:{lines + 1}: #include ")
    assert refusal in problems[0]


def test_an_allowance_no_file_uses_is_refused(tmp_path):
    src = tree_of_the_table(tmp_path)
    (src / "review" / "review.h").write_text('#include "base/base.h"\n#include "json/json.h"\n')
    problems, _ = check_layers.check(src)
    assert problems == ["src/review: the table allows it to include text, which no file does; drop that allowance"]


def test_a_table_with_a_cycle_is_refused(tmp_path):
    src = tree_of_the_table(tmp_path)
    allowed = {folder: list(targets) for folder, targets in check_layers.ALLOWED.items()}
    allowed["base"] = ["receipt"]
    (src / "base" / "base.h").write_text('#include "receipt/receipt.h"\n')
    problems, _ = check_layers.check(src, allowed)
    assert problems == ["check_layers.py: the table's allowances form a cycle: base -> receipt -> base"]


def test_a_folder_the_table_does_not_place_or_no_longer_finds_is_refused(tmp_path):
    src = tree_of_the_table(tmp_path)
    (src / "newthing").mkdir()
    (src / "newthing" / "newthing.cc").write_text('#include "base/base.h"\n')
    shutil.rmtree(src / "review")
    (src / "python" / "python.h").write_text((src / "python" / "python.h").read_text().replace(
        '#include "review/review.h"\n', ""))
    problems, _ = check_layers.check(src)
    assert problems == ["src/newthing: folder not placed in the table of check_layers.py",
                        "src/review: folder of the table does not exist",
                        "src/python: the table allows it to include review, which no file does; drop that allowance"]
    assert check_layers.main(["check_layers.py", str(src)]) == 1



def test_the_folder_guide_draws_the_table():
    """src/README.md draws the table line by line, folders in the table's order, so the guide cannot drift."""
    text = (ROOT / "src" / "README.md").read_text()
    drawing = text.split("```\n", 2)[1]
    drawn = {}
    for line in drawing.splitlines():
        folder, _, targets = line.partition(" ")
        targets = targets.strip()
        drawn[folder] = [] if targets == "(nothing)" else targets.removeprefix("→").split()
    assert list(drawn) == list(check_layers.ALLOWED)
    assert drawn == check_layers.ALLOWED
