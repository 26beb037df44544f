"""The README's Python blocks run as written, top to bottom in one namespace, and the results they show in comments
are the results they give."""
import ast
import io
import re
import tokenize

from conftest import ROOT, peer_module

BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def readme_blocks():
    return BLOCK.findall((ROOT / "README.md").read_text())


def shown_results(source):
    """The comment that shows each line's result: on the line itself, or the comment lines right below it."""
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].strip()
    lines = source.splitlines()
    shown = {}
    for number in range(1, len(lines) + 1):
        if number in comments and not lines[number - 1].lstrip().startswith("#"):
            shown[number] = comments[number]
        elif number not in comments and number + 1 in comments \
                and lines[number].lstrip().startswith("#"):
            shown[number] = comments[number + 1]
    return shown


def expected_value(comment):
    """The comment as a Python literal, or None when it is prose."""
    try:
        return (ast.literal_eval(comment),)
    except (SyntaxError, ValueError):
        return None


def matches(value, expected):
    # A text shown with a trailing ellipsis stands for the texts that begin so.
    if isinstance(expected, str) and expected.endswith("…"):
        return isinstance(value, str) and value.startswith(expected[:-1])
    return value == expected


def test_every_python_block_of_the_readme_runs_and_shows_its_results(qv, tmp_path, monkeypatch):
    peer_module("polars")
    blocks = readme_blocks()
    assert len(blocks) >= 10
    monkeypatch.chdir(tmp_path)  # the blocks write files into the working directory
    namespace = {"__name__": "readme"}
    checked = 0
    for index, source in enumerate(blocks):
        shown = shown_results(source)
        for statement in ast.parse(source).body:
            where = f"README block {index + 1}, line {statement.lineno}"
            if isinstance(statement, ast.Expr):
                value = eval(compile(ast.Expression(statement.value), where, "eval"), namespace)
                expected = expected_value(shown.get(statement.end_lineno, ""))
                if expected is not None:
                    assert matches(value, expected[0]), (where, value)
                    checked += 1
            else:
                exec(compile(ast.Module([statement], []), where, "exec"), namespace)
    assert checked >= 10
