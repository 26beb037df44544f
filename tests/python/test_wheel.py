"""The portable wheel carries the libraries it links: it imports with the system's copies hidden."""
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import SANITIZED

# The sanitized run tests the module built beside it, not the wheel.
pytestmark = pytest.mark.skipif(SANITIZED, reason="the wheel is tested in the plain run")

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "build" / "dist"
# The libraries the module links that a manylinux system does not promise.
BUNDLED = ("libre2", "libsodium")


def repaired_wheel():
    wheels = sorted(DIST.glob("*.whl"))
    if not wheels:
        if os.environ.get("QV_REQUIRE_WHEEL") == "1":
            pytest.fail(f"no repaired wheel in {DIST} (scripts/wheel.sh builds it)")
        pytest.skip(f"no repaired wheel in {DIST} (scripts/wheel.sh builds it)")
    return wheels[-1]


def system_copies():
    found = []
    for folder in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"):
        path = pathlib.Path(folder)
        if path.is_dir() and not path.is_symlink():
            found += [p for p in path.iterdir() if p.name.startswith(BUNDLED) and ".so" in p.name]
    return found


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    return [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def test_the_module_links_no_system_unicode_library(qv):
    # Unicode properties come from the tables built into the module, so results never follow the machine's ICU.
    assert not [name for name in needed_libraries(qv.__file__) if name.startswith("libicu")]


def test_wheel_is_abi3_manylinux_and_carries_its_libraries(qv):
    wheel = repaired_wheel()
    assert "-cp310-abi3-" in wheel.name and "manylinux" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    assert "quorvalent/__init__.py" in names
    # The type stubs, where editors (beside the module) and mypy (the stub-only package) look for them.
    assert {"quorvalent/__init__.pyi", "quorvalent/py.typed", "_quorvalent.pyi", "_quorvalent-stubs/__init__.pyi"} \
        <= set(names)
    carried = [pathlib.PurePosixPath(name).name for name in names if ".libs/" in name]
    # Every library of ours the module links (the linker keeps only those it uses) travels with it.
    wanted = [name for name in needed_libraries(qv.__file__) if name.startswith(BUNDLED)]
    assert wanted
    for library in wanted:
        stem = library.split(".so")[0]
        assert any(name.startswith(stem + "-") for name in carried), (library, carried)


def test_wheel_imports_with_the_system_libraries_hidden(qv, tmp_path):
    wheel = repaired_wheel()
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        pytest.skip("no mount namespace here to hide the system libraries in")
    site = tmp_path / "site"
    zipfile.ZipFile(wheel).extractall(site)
    for path in site.rglob("*.so*"):
        path.chmod(0o755)
    probe = (
        "import ctypes, sys\n"
        "for name in ('libre2.so.9', 'libsodium.so.23'):\n"
        "    try:\n"
        "        ctypes.CDLL(name)\n"
        "    except OSError:\n"
        "        pass\n"
        "    else:\n"
        "        sys.exit('system copy still visible: ' + name)\n"
        f"sys.path.insert(0, {str(site)!r})\n"
        "import _quorvalent, quorvalent\n"
        f"assert _quorvalent.__file__.startswith({str(site)!r}), _quorvalent.__file__\n"
        "print(quorvalent.__version__, len(quorvalent.__all__))\n"
    )
    hide = "".join(f"mount --bind /dev/null {path} && " for path in system_copies())
    command = f"{hide}exec {sys.executable} -I -S -c \"$PROBE\""
    out = subprocess.run(["unshare", "-m", "sh", "-c", command], env=dict(os.environ, PROBE=probe),
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [qv.__version__, str(len(qv.__all__))]
