"""Column totals and running statistics against oracles written here: exact Python integers, a plain Neumaier
loop (with the rule that a non-finite step leaves the compensation alone) and a plain Welford loop."""
import math
import random
import struct

import pyarrow as pa
import pytest


def bits(x):
    return struct.pack("<d", x)


def neumaier(values):
    total, compensation = 0.0, 0.0
    for x in values:
        t = total + x
        if math.isfinite(t):
            if abs(x) <= abs(total):
                compensation += (total - t) + x
            else:
                compensation += (x - t) + total
        total = t
    return total, compensation


def welford(values):
    count, mean, m2 = 0, 0.0, 0.0
    for x in values:
        count += 1
        d = x - mean
        mean += d / count
        m2 += (x - mean) * d
    return count, mean, m2


def stream(arrays):
    batches = [pa.record_batch([array], names=["v"]) for array in arrays]
    return pa.RecordBatchReader.from_batches(batches[0].schema, batches)


def check_against_oracles(qvtest, arrays, integer):
    result = qvtest.column_aggregates(stream(arrays), 0)
    values = [v for array in arrays for v in array.to_pylist() if v is not None]
    floats = [float(v) for v in values]
    total, compensation = neumaier(floats)
    assert bits(result["sum"]) == bits(total)
    assert bits(result["compensation"]) == bits(compensation)
    assert bits(result["total"]) == bits(total + compensation)
    count, mean, m2 = welford(floats)
    assert result["count"] == count
    assert bits(result["mean"]) == bits(mean)
    assert bits(result["m2"]) == bits(m2)
    if count:
        assert bits(result["std_dev"]) == bits(math.sqrt(m2 / count))
    assert result["integer_total"] == (sum(values) if integer else None)


def random_floats(rng, n):
    out = []
    for _ in range(n):
        roll = rng.random()
        if roll < 0.1:
            out.append(None)
        else:
            out.append(rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30))
    return out


@pytest.mark.parametrize("seed", range(4))
def test_float_totals_and_statistics_match_the_oracle_bit_for_bit(qvtest, seed):
    rng = random.Random(seed)
    arrays = [pa.array(random_floats(rng, rng.randint(0, 700)), pa.float64()) for _ in range(5)]
    check_against_oracles(qvtest, arrays, integer=False)


def test_float32_values_widen_exactly(qvtest):
    rng = random.Random(7)
    arrays = [pa.array(random_floats(rng, 300), pa.float32()) for _ in range(2)]
    check_against_oracles(qvtest, arrays, integer=False)


@pytest.mark.parametrize(
    "values",
    [
        [1.0, math.inf],
        [1.0, -math.inf, 2.5],
        [1.7976931348623157e308, 1.7976931348623157e308, -1.0],
        [math.inf, -math.inf],
        [1.0, math.nan, 3.0],
        [1e16, 1.0, -1e16],
    ],
)
def test_infinities_and_nan(qvtest, values):
    check_against_oracles(qvtest, [pa.array(values, pa.float64())], integer=False)
    result = qvtest.column_aggregates(stream([pa.array(values, pa.float64())]), 0)
    if any(math.isnan(v) for v in values) or (math.inf in values and -math.inf in values):
        assert math.isnan(result["total"])
    else:
        assert not math.isnan(result["total"])


@pytest.mark.parametrize(
    "type_, low, high",
    [
        (pa.int64(), -(2**63), 2**63 - 1),
        (pa.uint64(), 0, 2**64 - 1),
        (pa.int8(), -128, 127),
        (pa.uint32(), 0, 2**32 - 1),
    ],
)
def test_integer_totals_are_exact_near_the_limits(qvtest, type_, low, high):
    rng = random.Random(high)
    def value():
        roll = rng.random()
        if roll < 0.1:
            return None
        return high - rng.randint(0, 3) if roll < 0.55 else low + rng.randint(0, 3)
    arrays = [pa.array([value() for _ in range(rng.randint(1, 400))], type_) for _ in range(4)]
    check_against_oracles(qvtest, arrays, integer=True)


def test_an_all_null_column_keeps_every_total_at_zero(qvtest):
    result = qvtest.column_aggregates(stream([pa.array([None, None], pa.int32())]), 0)
    assert result["integer_total"] == 0 and result["total"] == 0.0 and result["count"] == 0
