"""Plan compiler checks against independent oracles: Python's exact integer and calendar arithmetic."""
import datetime
import random

import pytest

EPOCH = datetime.date(1970, 1, 1).toordinal()
UNITS = {"s": (1, 10**9), "ms": (1000, 10**6), "us": (10**6, 1000), "ns": (10**9, 1)}
I64 = (-(2**63), 2**63 - 1)


def random_instant(rng):
    day = datetime.date.fromordinal(rng.randint(1, datetime.date(9999, 12, 31).toordinal()))
    hour, minute, second = rng.randrange(24), rng.randrange(60), rng.randrange(60)
    fraction = "".join(rng.choice("0123456789") for _ in range(rng.choice([0, 0, 1, 3, 6, 9, 9, 12])))
    if rng.random() < 0.3:
        fraction = fraction[:3] + "0" * max(0, len(fraction) - 3)
    offset = rng.choice([None, 0, rng.randint(-23 * 60 - 59, 23 * 60 + 59)])
    sep = rng.choice("Tt ")
    text = f"{day.isoformat()}{sep}{hour:02}:{minute:02}:{second:02}"
    if fraction:
        text += "." + fraction
    if offset is None:
        text += rng.choice("Zz")
        offset = 0
    else:
        sign = "-" if offset < 0 else "+"
        text += f"{sign}{abs(offset) // 60:02}:{abs(offset) % 60:02}"
    seconds = (day.toordinal() - EPOCH) * 86400 + hour * 3600 + minute * 60 + second - offset * 60
    nanos = int(fraction[:9].ljust(9, "0")) if fraction else 0
    return text, seconds, nanos


def test_timestamp_bounds_match_exact_arithmetic(qvtest):
    rng = random.Random(20261215)
    counts = {"ok": 0, "rounding": 0, "range": 0}
    for _ in range(4000):
        text, seconds, nanos = random_instant(rng)
        unit = rng.choice(list(UNITS))
        multiplier, divisor = UNITS[unit]
        if nanos % divisor:
            with pytest.raises(qvtest.ContractError, match="rounding is not allowed"):
                qvtest.temporal_bound(text, unit)
            counts["rounding"] += 1
            continue
        ticks = seconds * multiplier + nanos // divisor
        if not I64[0] <= ticks <= I64[1]:
            with pytest.raises(qvtest.ContractError, match="exceeds the signed Arrow tick range"):
                qvtest.temporal_bound(text, unit)
            counts["range"] += 1
            continue
        assert qvtest.temporal_bound(text, unit) == ticks, (text, unit)
        counts["ok"] += 1
    assert min(counts.values()) > 100, counts


@pytest.mark.parametrize("unit", list(UNITS))
def test_timestamp_tick_range_edges(qvtest, unit):
    multiplier, divisor = UNITS[unit]
    for limit in I64:
        # The instant of the extreme tick, written back as RFC 3339 with nine fraction digits.
        seconds, rest = divmod(limit, multiplier)
        nanos = rest * divisor
        day, second_of_day = divmod(seconds, 86400)
        date = datetime.date.fromordinal(day + EPOCH) if 1 <= day + EPOCH <= 3652059 else None
        if date is None:
            continue
        text = (f"{date.isoformat()}T{second_of_day // 3600:02}:{second_of_day // 60 % 60:02}:"
                f"{second_of_day % 60:02}.{nanos:09}Z")
        assert qvtest.temporal_bound(text, unit) == limit
        beyond = limit + (1 if limit > 0 else -1)
        seconds, rest = divmod(beyond, multiplier)
        day, second_of_day = divmod(seconds, 86400)
        text = (f"{datetime.date.fromordinal(day + EPOCH).isoformat()}T{second_of_day // 3600:02}:"
                f"{second_of_day // 60 % 60:02}:{second_of_day % 60:02}.{rest * divisor:09}Z")
        with pytest.raises(qvtest.ContractError, match="tick range"):
            qvtest.temporal_bound(text, unit)


def test_date_bounds_match_the_proleptic_calendar(qvtest):
    rng = random.Random(7)
    for _ in range(2000):
        day = datetime.date.fromordinal(rng.randint(1, datetime.date(9999, 12, 31).toordinal()))
        expected = day.toordinal() - EPOCH
        assert qvtest.temporal_bound(day.isoformat(), "date32") == expected
        assert qvtest.temporal_bound(day.isoformat(), "date64") == expected * 86400000
