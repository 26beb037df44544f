"""The layer check of src/ (run by CTest over the real tree) refuses every include that goes up or sideways, in
whatever form it is written, and every folder its table does not place."""
import importlib.util
import shutil

import pytest

from conftest import ROOT

_spec = importlib.util.spec_from_file_location("check_layers", ROOT / "scripts" / "check_layers.py")
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)


def layered_tree(tmp_path):
    """src/ with one header per folder of the table, each including a header of the layer below its own."""
    src = tmp_path / "src"
    below = None
    for folders in check_layers.LAYERS:
        for folder in folders:
            (src / folder).mkdir(parents=True)
            (src / folder / f"{folder}.h").write_text(f'#include "{below}/{below}.h"\n' if below else
                                                      "#include <cstdint>\n")
        below = folders[0]
    (src / "base" / "base.cc").write_text('#include "base/base.h"\n')
    return src


def test_includes_downward_and_within_a_folder_pass(tmp_path):
    problems, includes = check_layers.check(layered_tree(tmp_path))
    folders = sum(len(folders) for folders in check_layers.LAYERS)
    assert problems == []
    assert includes == folders  # one per folder but base's header, and base.cc's own


@pytest.mark.parametrize("folder, line, refusal", [
    ("json", '#include "encoding/encoding.h"', "json (layer 2) may not include encoding (layer 4)"),
    ("json", '#include "../encoding/encoding.h"', "json (layer 2) may not include encoding (layer 4)"),
    ("json", '  #  include <encoding/encoding.h>', "json (layer 2) may not include encoding (layer 4)"),
    ("base", '#include "python/python.h"', "base (layer 0) may not include python"),
    ("scan", '#include "diff/diff.h"', "scan and diff stand on one layer"),
    ("hash", '#include "text/text.h"', "hash and text stand on one layer"),
    ("json", '#include "encoding/missing.h"', "names no file"),
    ("json", '#include "../../outside.h"', "names no file"),
])
def test_an_include_upward_or_sideways_is_refused_at_its_line(tmp_path, folder, line, refusal):
    src = layered_tree(tmp_path)
    (tmp_path / "outside.h").write_text("")
    header = src / folder / f"{folder}.h"
    header.write_text(header.read_text() + line + "\n")
    problems, _ = check_layers.check(src)
    assert len(problems) == 1, problems
    assert problems[0].startswith(f"src/{folder}/{folder}.h:2: #include ")
    assert refusal in problems[0]


def test_a_folder_the_table_does_not_place_or_no_longer_finds_is_refused(tmp_path):
    src = layered_tree(tmp_path)
    (src / "newthing").mkdir()
    (src / "newthing" / "newthing.cc").write_text('#include "base/base.h"\n')
    shutil.rmtree(src / "review")
    problems, _ = check_layers.check(src)
    assert problems == ["src/newthing: folder not placed in the layer table of check_layers.py",
                        "src/review: folder of the layer table does not exist"]
    assert check_layers.main(["check_layers.py", str(src)]) == 1
