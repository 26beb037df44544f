"""The message forms of numbers against Python's exact arithmetic: positional shortest doubles (the digits of
repr, laid out by decimal.Decimal with no exponent) and signed 128-bit integers."""
import decimal
import math
import random
import struct

import pytest


def positional_oracle(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = format(decimal.Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


EDGES = [1.0, 0.5, 1e-7, 1e21, -0.0, 0.0, 5e-324, 1.7976931348623157e308, -1.7976931348623157e308, 2.2250738585072014e-308,
         123.456, -1e-5, 1e16, 9007199254740993.0, 0.1, 100.0, float("nan"), float("inf"), float("-inf")]


def test_positional_doubles_edges(qvtest):
    for x in EDGES:
        assert qvtest.positional_double(x) == positional_oracle(x), x
    assert qvtest.positional_double(-0.0) == "-0"
    assert qvtest.positional_double(1e21) == "1" + "0" * 21
    assert qvtest.positional_double(1e-7) == "0.0000001"
    assert qvtest.positional_double(5e-324) == "0." + "0" * 323 + "5"


def test_positional_doubles_random(qvtest):
    rng = random.Random(20261215)
    for _ in range(20000):
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        assert qvtest.positional_double(x) == positional_oracle(x)
    for _ in range(5000):
        x = rng.choice([rng.uniform(-1e6, 1e6), rng.randint(-10**18, 10**18) / 10 ** rng.randint(0, 20)])
        assert qvtest.positional_double(x) == positional_oracle(x)


def test_i128_text(qvtest):
    rng = random.Random(128)
    values = [0, 1, -1, 9, 10, -10, 2**63, -(2**63) - 1, 2**64, 2**127 - 1, -(2**127)]
    values += [rng.randint(-(2**127), 2**127 - 1) >> rng.randint(0, 126) for _ in range(2000)]
    for v in values:
        bits = v & (2**128 - 1)
        assert qvtest.i128_text(bits >> 64, bits & (2**64 - 1)) == str(v)
