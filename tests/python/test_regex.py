"""Patterns whose Perl classes are respelled for RE2, checked against Python's `re` on random texts.

The texts are drawn from characters on which Python's Unicode classes and ours agree (\\d decimal digits, \\s
White_Space, \\w letters, digits and `_`), so any difference is a fault of the respelling. RE2 reads a `-`
straight after a class escape as a literal where Python refuses the range; for those rows Python is given the
`-` escaped, which is what RE2 means.
"""
import random
import re

import pytest

ALPHABET = "-]^azfg059_ \t\u00a0\u3000\u4e2d\u9fff\u00e9\u0661\u0966!.\u200b"
ESCAPES = ["\\d", "\\D", "\\s", "\\S", "\\w", "\\W"]
# (our pattern, Python's spelling of the same class or None when it is the same text)
CONTEXTS = [
    ("[{e}-]", None), ("[-{e}]", None), ("[{e}-z]", "[{e}\\-z]"), ("[{e}--z]", "[{e}\\--z]"),
    ("[{e}-\u9fff]", "[{e}\\-\u9fff]"), ("[a-f-{e}]", None),
    ("[{e}]", None), ("[]{e}]", None), ("[{e}]]", None),
    ("[^{e}]", None), ("[{e}^]", None), ("[^{e}-a]", "[^{e}\\-a]"),
    ("[{e}a-f]", None), ("[a-f{e}]", None), ("[{e}0-5]", None),
    ("{e}-", None), ("-{e}", None), ("^{e}+$", None), ("[{e}{e}-]", None),
]


def random_texts(seed, count=400):
    rng = random.Random(seed)
    return ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 5))) for _ in range(count)]


@pytest.mark.parametrize("escape", ESCAPES)
def test_perl_classes_beside_dashes_brackets_carets_and_ranges(qvtest, escape):
    texts = random_texts(escape)
    for ours, python in CONTEXTS:
        pattern = ours.format(e=escape)
        oracle = re.compile((python or ours).format(e=escape))
        expected = [oracle.search(text) is not None for text in texts]
        got = qvtest.regex_search(pattern, texts)
        wrong = [text for text, a, b in zip(texts, got, expected) if a != b]
        assert not wrong, (pattern, wrong[:5])


@pytest.mark.parametrize("escape", ESCAPES)
def test_a_range_ending_in_a_class_is_refused_as_written(qvtest, escape):
    with pytest.raises(re.error):
        re.compile(f"[a-{escape}]")
    with pytest.raises(qvtest.ContractError, match=re.escape(f"invalid escape sequence: {escape}")):
        qvtest.regex_search(f"[a-{escape}]", [])


# Plain ASCII patterns, which the engine answers with its own byte automaton. Python reads `$` as "end or before a
# final newline" where RE2 reads the end only, so Python is given \Z for `$` and \z.
ASCII_PATTERNS = [
    "^[A-Z]{2}-[0-9]+$", "(?:ab|cd)*?e", "x{2,}y?$", "^(a|b-)+c?$", "[]a-]{2}", "[a-b-c]+\\.", "\\Aa|b\\z",
    "(|a)b{0}c", "^$", "a^b", "[--/]{1,3}?x", "\\x41\\n?",
]
ASCII_ALPHABET = "abcdexyABZ09-./]\n \u00e9\u0661"


def test_ascii_patterns_agree_with_python_re(qvtest):
    rng = random.Random(23)
    texts = ["".join(rng.choice(ASCII_ALPHABET) for _ in range(rng.randint(0, 6))) for _ in range(3000)]
    texts += ["AB-1", "AB-1\n", "AB-", "ab-1", "AB-\u0661", "\nAB-1"]
    for pattern in ASCII_PATTERNS:
        oracle = re.compile(pattern.replace("$", "\\Z").replace("\\z", "\\Z"))
        expected = [oracle.search(text) is not None for text in texts]
        got = qvtest.regex_search(pattern, texts)
        wrong = [text for text, a, b in zip(texts, got, expected) if a != b]
        assert not wrong, (pattern, wrong[:5])
