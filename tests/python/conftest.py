import importlib
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
_ext_dir = os.environ.get("QV_TEST_EXT_DIR", str(ROOT / "build" / "cpp" / "pyext"))
if _ext_dir not in sys.path:
    sys.path.insert(0, _ext_dir)
# A module built elsewhere (the sanitized build) takes the place of the installed one.
_module_dir = os.environ.get("QV_TEST_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, _module_dir)
SANITIZED = os.environ.get("QV_SANITIZED") == "1"


@pytest.fixture(scope="session")
def qv():
    return importlib.import_module("_quorvalent")


@pytest.fixture(scope="session")
def qvtest():
    """The test-only module with hooks into the engine (built by CMake, never installed)."""
    return importlib.import_module("_qvtest")


def vectors_dir():
    """The shared test vectors, or None (a skip) unless QV_REQUIRE_VECTORS makes their absence a failure."""
    path = pathlib.Path(os.environ.get("QV_VECTORS", ROOT.parent / "shared" / "vectors"))
    if path.is_dir():
        return path
    if os.environ.get("QV_REQUIRE_VECTORS") == "1":
        pytest.fail(f"test vectors required but not found at {path}")
    pytest.skip(f"test vectors not found at {path}")


def peer_module(name):
    """An optional peer package (polars, duckdb): a skip when it is missing, a failure where QV_REQUIRE_PEERS=1."""
    if os.environ.get("QV_REQUIRE_PEERS") == "1":
        return importlib.import_module(name)
    return pytest.importorskip(name)


@pytest.fixture(scope="session")
def vectors():
    return vectors_dir()
