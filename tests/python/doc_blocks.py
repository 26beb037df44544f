"""The Python blocks of the user guides (README.md, docs/*.md): they run as written, top to bottom in one namespace,
and the results they show in comments are the results they give.

A result is shown in a comment on the line of an expression statement, or in the comment lines right below it
(several lines read as one, so a long list may wrap). Plain Python and the standard library only: the same
machinery runs the guides in a bare interpreter (see `main`).
"""
import ast
import io
import pathlib
import re
import sys
import tokenize

BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def python_blocks(path):
    return BLOCK.findall(pathlib.Path(path).read_text())


def shown_results(source):
    """Line number of an expression's last line to the comment that shows its result."""
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].strip()
    lines = source.splitlines()

    def whole_line_comment(number):
        return number in comments and lines[number - 1].lstrip().startswith("#")

    shown = {}
    for number in range(1, len(lines) + 1):
        if number in comments and not whole_line_comment(number):
            shown[number] = comments[number]
        elif number not in comments and whole_line_comment(number + 1):
            below = number + 1
            text = []
            while whole_line_comment(below):
                text.append(comments[below])
                below += 1
            shown[number] = "\n".join(text)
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


def run_blocks(blocks, label, strict=False):
    """Runs the blocks in order in one namespace and compares every shown result; returns how many were compared.
    `strict`: a result shown in prose is an error, since nothing would compare it."""
    namespace = {"__name__": label}
    checked = 0
    for index, source in enumerate(blocks):
        shown = shown_results(source)
        for statement in ast.parse(source).body:
            where = f"{label} block {index + 1}, line {statement.lineno}"
            if isinstance(statement, ast.Expr):
                value = eval(compile(ast.Expression(statement.value), where, "eval"), namespace)
                comment = shown.get(statement.end_lineno)
                expected = expected_value(comment or "")
                if expected is not None:
                    assert matches(value, expected[0]), (where, value)
                    checked += 1
                elif strict and comment is not None:
                    raise AssertionError(f"{where}: the result shown is no Python literal: {comment!r}")
            else:
                exec(compile(ast.Module([statement], []), where, "exec"), namespace)
    return checked


def main(paths):
    """Runs each guide in its own namespace, strictly for docs/*.md; prints how many results each compared."""
    for path in paths:
        path = pathlib.Path(path)
        checked = run_blocks(python_blocks(path), path.name, strict=path.parent.name == "docs")
        print(f"ran {path.name}: {checked} results compared")


if __name__ == "__main__":
    main(sys.argv[1:])
