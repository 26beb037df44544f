"""The type stubs: they describe the module that runs (names, parameters, defaults, result members and their types),
they are installed where type checkers find them, and a pinned mypy accepts real calls and refuses wrong ones."""
import ast
import functools
import inspect
import json
import os
import pathlib
import runpy
import subprocess
import sys
import sysconfig

import pyarrow as pa
import pytest

from conftest import ROOT, SANITIZED, peer_module
from doc_blocks import python_blocks

STUBS = ROOT / "src" / "python"
PACKAGE_STUB = STUBS / "quorvalent" / "__init__.pyi"
CASES = pathlib.Path(__file__).with_name("typing_cases")
# What the text signatures show as `...`: the defaults the module applies itself.
APPLIED_DEFAULTS = {"max_memory_bytes": 536870912, "max_temp_bytes": 4294967296, "max_output_records": 100000,
                    "max_samples": 100, "references": []}


@functools.cache
def stub_tree():
    return ast.parse(PACKAGE_STUB.read_text())


def stub_functions():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.FunctionDef)}


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def stub_aliases():
    aliases = {}
    for node in stub_tree().body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            aliases[node.targets[0].id] = node.value
    return aliases


def test_the_stubs_name_exactly_the_module_names_and_signatures(qv):
    aliases = stub_aliases()
    assert ast.literal_eval(aliases["__all__"]) == qv.__all__
    functions = stub_functions()
    names = [name for name in qv.__all__ if inspect.isbuiltin(getattr(qv, name))]
    assert sorted(functions) == sorted(names)
    for name in names:
        runtime = list(inspect.signature(getattr(qv, name)).parameters.values())
        arguments = functions[name].args
        assert not arguments.posonlyargs and not arguments.kwonlyargs and not arguments.vararg
        assert [a.arg for a in arguments.args] == [p.name for p in runtime], name
        defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + arguments.defaults
        for parameter, default in zip(runtime, defaults):
            if parameter.default is inspect.Parameter.empty:
                assert default is None, (name, parameter.name)
                continue
            expected = APPLIED_DEFAULTS[parameter.name] if parameter.default is Ellipsis else parameter.default
            assert ast.literal_eval(default) == expected, (name, parameter.name)
        assert ast.get_docstring(functions[name]), name


def test_the_applied_defaults_are_the_limits_a_check_reports(qv):
    contract = json.dumps({"version": "quorvalent.contract.v2", "columns": {}})
    report = qv.check_arrow(pa.table({"a": [1]}), contract)
    assert report["resources"] == {k: v for k, v in APPLIED_DEFAULTS.items() if k != "references"}
    assert report["references"] == APPLIED_DEFAULTS["references"]


def test_the_exception_classes_and_their_attributes(qv):
    classes, aliases = stub_classes(), stub_aliases()
    for name in qv.__all__:
        runtime = getattr(qv, name)
        if not isinstance(runtime, type):
            continue
        stub_name = aliases[name].id if name in aliases else name
        assert stub_name == runtime.__name__
        (base,) = classes[stub_name].bases
        assert base.id == runtime.__bases__[0].__name__

    def declared(class_name):
        node = classes[class_name]
        own = {item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
        bases = [b.id for b in node.bases if b.id in classes]
        return own.union(*(declared(b) for b in bases))

    contract = json.dumps({"version": "quorvalent.contract.v2", "columns": {"a": {"unique": True}}})
    with pytest.raises(qv.ResourceLimitError) as limited:
        qv.check_arrow(pa.table({"a": list(range(100))}), contract, max_memory_bytes=64)
    with pytest.raises(qv.ContractError) as refused:
        qv.check_arrow(pa.table({"a": [1]}), json.dumps({"version": "quorvalent.contract.v2", "columns": 1}))
    assert refused.value.path
    assert set(vars(limited.value)) == declared("ResourceLimitError") - {"path"}
    assert set(vars(refused.value)) == declared("ContractError")


def _type_errors(annotation, value, where):
    """Where `value` does not have the stub type `annotation` (an expression node of the stub)."""
    classes = stub_classes()
    aliases = stub_aliases()
    if isinstance(annotation, ast.Name) and annotation.id in aliases:
        return _type_errors(aliases[annotation.id], value, where)
    if isinstance(annotation, ast.BinOp):  # X | None
        options = [annotation.left, annotation.right]
        errors = [_type_errors(option, value, where) for option in options]
        return [] if any(not e for e in errors) else errors[0]
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return [] if value is None else [f"{where}: {value!r} is not None"]
    if isinstance(annotation, ast.Subscript):
        kind = annotation.value.id
        if kind == "Literal":
            allowed = [e.value for e in getattr(annotation.slice, "elts", [annotation.slice])]
            return [] if value in allowed else [f"{where}: {value!r} not in {allowed}"]
        if kind == "list":
            if not isinstance(value, list):
                return [f"{where}: {type(value).__name__} is not a list"]
            return [e for i, item in enumerate(value) for e in _type_errors(annotation.slice, item, f"{where}[{i}]")]
        if kind == "dict":
            key_type, value_type = annotation.slice.elts
            if not isinstance(value, dict):
                return [f"{where}: {type(value).__name__} is not a dict"]
            return [e for k, v in value.items() for e in _type_errors(key_type, k, f"{where} key")
                    + _type_errors(value_type, v, f"{where}[{k!r}]")]
        raise AssertionError(f"no check for {ast.unparse(annotation)}")
    name = annotation.id
    if name == "Any":
        return []
    plain = {"int": int, "float": float, "str": str, "bool": bool}
    if name in plain:
        exact = type(value) is plain[name]
        return [] if exact else [f"{where}: {value!r} is not {name}"]
    fields = {}

    def collect(class_name):
        node = classes[class_name]
        for base in node.bases:
            if base.id in classes:
                collect(base.id)
        fields.update({item.target.id: item.annotation for item in node.body if isinstance(item, ast.AnnAssign)})

    collect(name)
    if not isinstance(value, dict) or sorted(value) != sorted(fields):
        return [f"{where}: members {sorted(value) if isinstance(value, dict) else value!r} "
                f"are not {name}'s {sorted(fields)}"]
    return [e for key, item in fields.items() for e in _type_errors(item, value[key], f"{where}.{key}")]


@pytest.fixture(scope="module")
def results(qv):
    """One result of every function, from inputs that fill the optional members (rows of None, reference results,
    extremes of None, findings of each kind)."""
    table = pa.table({"id": [1, 2, 2, 4], "kind": ["a", None, "b", "ada@example.com"], "x": [0.5, None, 2.0, 1.0]})
    contract = json.dumps({"version": "quorvalent.contract.v2", "columns": {"id": {"unique": True}},
                           "dataset_rules": {"row_count": {"min": 9}, "references": [
                               {"name": "ids", "columns": ["id"], "reference": "known", "reference_columns": ["id"]}]}})
    known = [("known", pa.table({"id": [1, 2]}))]
    pair = qv.generate_signing_keypair()
    checked = qv.check_with_evidence_arrow(table, contract, references=known)
    receipt = qv.sign_evidence_receipt(json.dumps(checked["evidence"]), pair["private_key"])
    v1 = qv.sign_quorv_receipt(json.dumps(checked["report"]), pair["private_key"])
    after = pa.table({"id": [2, 3], "kind": ["b", "c"], "x": [2.5, None]})
    plain = json.dumps({"version": "quorvalent.contract.v2", "columns": {"kind": {"not_null": True}}})
    out = {
        "check_arrow": qv.check_arrow(table, contract, references=known),
        "validate_arrow": qv.validate_arrow(table, contract, references=known),
        "validate_fast_arrow": qv.validate_fast_arrow(table, contract, references=known),
        "benchmark_check_arrow": qv.benchmark_check_arrow(table, plain),
        "check_partitions_arrow": qv.check_partitions_arrow([table, table], contract, references=known),
        "check_partitions_with_evidence_arrow":
            qv.check_partitions_with_evidence_arrow([table, table], contract, references=known),
        "check_with_evidence_arrow": checked,
        "assemble_evidence_unchecked_arrow":
            qv.assemble_evidence_unchecked_arrow(table, contract, json.dumps(checked["report"])),
        "fingerprint_arrow": qv.fingerprint_arrow(table),
        "benchmark_fingerprint_arrow": qv.benchmark_fingerprint_arrow(table, "v2"),
        "generate_signing_keypair": pair,
        "sign_quorv_receipt": v1,
        "sign_evidence_receipt": receipt,
        "verify_quorv_receipt": qv.verify_quorv_receipt(json.dumps(v1)),
        "verify_quorv_receipt_any": qv.verify_quorv_receipt_any(json.dumps(receipt), pair["public_key"]),
        "diff_arrow": qv.diff_arrow(table.slice(0, 2), after, ["id"]),
        "profile_arrow": qv.profile_arrow(table, distinct="exact"),
        "suggest_arrow": qv.suggest_arrow(table, infer_uniqueness=True, infer_categories=True, infer_required=True),
        "scan_pii_arrow": qv.scan_pii_arrow(table),
        "detect_leakage_arrow": qv.detect_leakage_arrow(table, after, ["id"]),
        "review_html_json": qv.review_html_json(json.dumps(checked["report"]), json.dumps(checked["evidence"]),
                                                contract, "t", ["id"]),
        "review_markdown_json": qv.review_markdown_json(json.dumps(checked["report"]),
                                                        json.dumps(checked["evidence"]), "t", ["id"]),
    }
    report = out["check_arrow"]
    assert None in [f["row"] for f in report["findings"]] and report["references"]
    return out


def test_every_result_has_the_members_and_types_its_stub_declares(qv, results):
    functions = stub_functions()
    assert sorted(results) == sorted(functions)
    errors = [e for name, value in results.items() for e in _type_errors(functions[name].returns, value, name)]
    assert errors == []


def test_the_typed_calls_run(qv):
    peer_module("polars")
    runpy.run_path(str(CASES / "calls.py"), run_name="typed_calls")


def site_packages():
    return pathlib.Path(sysconfig.get_paths()["platlib"])


@pytest.fixture
def mypy(tmp_path):
    """Runs the pinned mypy, strict, on a script against the installed stubs: `mypy(script, *options)`."""
    if SANITIZED:
        pytest.skip("a static check of the installed stubs, which the plain run makes")
    peer_module("mypy")
    # Type checkers read the stubs where the module is installed: they must be today's.
    site = site_packages()
    installed = {"quorvalent/__init__.pyi": PACKAGE_STUB, "quorvalent/py.typed": STUBS / "quorvalent" / "py.typed",
                 "_quorvalent.pyi": STUBS / "_quorvalent.pyi",
                 "_quorvalent-stubs/__init__.pyi": STUBS / "_quorvalent.pyi"}
    for name, source in installed.items():
        path = site / name
        assert path.is_file(), f"{path} is not installed"
        assert path.read_bytes() == source.read_bytes(), f"{path} is stale: reinstall the module"
    # The checker reads the installed stubs alone: no search path of the caller's goes before them.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}

    def run(script, *options):
        config = tmp_path / "mypy.ini"
        # pyarrow ships no type information of its own.
        config.write_text("[mypy]\nstrict = True\n" + "".join(f"{option} = True\n" for option in options)
                          + "[mypy-pyarrow.*]\nignore_missing_imports = True\n")
        command = [sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir",
                   str(ROOT / "build" / "mypy-cache"), "--no-error-summary", str(script)]
        return subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, env=env)

    return run


def test_mypy_accepts_the_typed_calls_and_refuses_the_wrong_ones(mypy):
    peer_module("polars")
    accepted = mypy(CASES / "calls.py")
    assert accepted.returncode == 0, accepted.stdout + accepted.stderr
    refused = mypy(CASES / "errors.py")
    assert refused.returncode == 1, refused.stdout + refused.stderr
    lines = (CASES / "errors.py").read_text().splitlines()
    marked = {number for number, line in enumerate(lines, 1) if "# error" in line}
    reported = {int(line.split(":")[1]) for line in refused.stdout.splitlines() if ": error:" in line}
    assert reported == marked, refused.stdout


@pytest.mark.parametrize("guide", [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))],
                         ids=lambda path: path.name)
def test_mypy_accepts_each_guide_read_as_one_script(mypy, guide, tmp_path):
    # As a reader runs them: the blocks in order, a name bound again to a new kind of value where an example
    # moves on to the next topic.
    script = tmp_path / f"{guide.stem.lower()}.py"
    script.write_text("\n".join(python_blocks(guide)))
    checked = mypy(script, "allow_redefinition")
    assert checked.returncode == 0, checked.stdout + checked.stderr
