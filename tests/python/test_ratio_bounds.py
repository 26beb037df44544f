"""The exact ratio test of null_ratio and distinct_ratio against fractions.Fraction: a ratio fails a minimum
when it is strictly below it and a maximum when strictly above, compared exactly, never through n / rows."""
import math
import random
from fractions import Fraction

import pytest

TABLE = [
    # n, rows, bound
    (1, 3, 0.3333333333333333),  # the double lies just below 1/3: fails as a maximum
    (3, 10, 0.3),  # the double lies just below 3/10: passes as a minimum
    (1, 3, 1 / 3),
    (0, 5, 0.0),
    (5, 5, 1.0),
    (4, 5, 1.0),
    (0, 5, 5e-324),  # subnormal
    (1, 2**64 - 1, 5e-324),
    (0, 7, 2.0**-200),  # needs s > 127
    (1, 7, 2.0**-200),
    (2**64 - 1, 2**64 - 1, 0.5),
    (2**64 - 1, 2**64 - 1, 2.0**-70),  # n * 2^s does not fit 128 bits
    (1, 2**64 - 1, 2.0**-64),
    (3, 7, -0.0),
    (3, 7, 0.9999999999999999),
    (7, 7, 0.9999999999999999),
]


def oracle(n, rows, bound):
    ratio = Fraction(n, rows)
    return ratio < Fraction(bound), ratio > Fraction(bound)


@pytest.mark.parametrize("n, rows, bound", TABLE)
def test_table_against_fractions(qvtest, n, rows, bound):
    assert qvtest.ratio_verdicts(n, rows, bound) == oracle(n, rows, bound)


def test_the_two_cases_named_by_the_rules(qvtest):
    assert qvtest.ratio_verdicts(1, 3, 0.3333333333333333) == (False, True)
    assert qvtest.ratio_verdicts(3, 10, 0.3) == (False, True)
    assert 1 / 3 == 0.3333333333333333  # the printed ratio equals the bound, yet the rule fails


@pytest.mark.parametrize(
    "bound, below, above",
    [
        (0.5, True, False),
        (0.0, False, False),
        (-0.0, False, True),
        (1.0, True, False),
        (5e-324, True, False),
    ],
)
def test_no_rows(qvtest, bound, below, above):
    assert qvtest.ratio_verdicts(0, 0, bound) == (below, above)


def test_random_bounds_against_fractions(qvtest):
    rng = random.Random(11)
    for _ in range(3000):
        rows = rng.choice([1, 2, 3, 10, 1000, 2**32 + 1, 2**64 - 1, rng.randint(1, 2**64 - 1)])
        n = rng.randint(0, rows)
        roll = rng.random()
        if roll < 0.3:
            bound = n / rows  # the rounded quotient itself
        elif roll < 0.5:
            bound = math.nextafter(n / rows, rng.choice([0.0, 1.0]))
        else:
            bound = rng.random() ** rng.randint(1, 60)
        assert qvtest.ratio_verdicts(n, rows, bound) == oracle(n, rows, bound), (n, rows, bound)
