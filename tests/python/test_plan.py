"""Plan compiler checks against independent oracles: Python's exact integer and calendar arithmetic, and the
plan digests rebuilt byte for byte and hashed with the blake3 package."""
import datetime
import json
import random
import struct

import blake3
import pyarrow as pa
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


# --- Schema and compiled-plan digests, rebuilt byte for byte and hashed with the blake3 package ---------------

def u64(value):
    return struct.pack("<Q", value % 2**64)


def text(value):
    data = value.encode()
    return u64(len(data)) + data


def tag(value):
    return value.encode() + b"\0"


def f64(value):
    return struct.pack("<d", value)


def opt(value, put):
    return b"\0" if value is None else b"\1" + put(value)


def i128(value):
    return (value % 2**128).to_bytes(16, "little")


# Type bytes of the V2 schema digest for the types used here.
SCHEMA_TYPE_BYTES = {
    "int64": b"\x04", "string": b"\x13", "double": b"\x0a", "date32[day]": b"\x0b", "bool": b"\x12",
    "uint64": b"\x08", "timestamp[us]": b"\x0d\x03\x00", "decimal128(10, 2)": b"\x11\x0a\x02",
}


def schema_v2(schema):
    out = tag("qv-schema-v2") + u64(0) + u64(len(schema))
    for index, field in enumerate(schema):
        out += tag("qv-field-v2") + u64(index) + text(field.name) + bytes([field.nullable]) + u64(0)
        out += SCHEMA_TYPE_BYTES[str(field.type)]
    return blake3.blake3(out).digest()


def schema_digest(schema):
    return "qv-schema-v1:" + blake3.blake3(tag("quorvalent:schema:v1") + schema_v2(schema)).hexdigest()


def plan_digest(v2, schema, body):
    head = tag("quorvalent:compiled-plan:v2" if v2 else "quorvalent:compiled-plan:v1") + schema_v2(schema)
    return ("qv-plan-v2:" if v2 else "qv-plan-v1:") + blake3.blake3(head + body).hexdigest()


def contract(version, **members):
    return json.dumps({"version": f"quorvalent.contract.v{version}", **members})


def test_the_single_kernel_example(qvtest):
    table = pa.table({"id": pa.array([1], pa.int64())})
    columns = {"id": {"not_null": True}}
    kernel = u64(0) + text("id") + b"\x04" + bytes([0, 1, 0, 0, 0]) + b"\0\0\0\0"
    schema_text, plan_text = qvtest.plan_digests(contract(1, columns=columns), table)
    assert schema_text == schema_digest(table.schema)
    assert plan_text == plan_digest(False, table.schema, u64(100) + kernel)
    assert len(plan_text) == 75 and len(schema_text) == 77
    _, plan_text = qvtest.plan_digests(contract(2, columns=columns), table)
    assert plan_text == plan_digest(True, table.schema, u64(100) + kernel + u64(0) + b"\0" + u64(0) * 4)


def kind_timestamp_us():
    return b"\x0e" + text("Microsecond")


def test_a_plan_with_every_list_kind(qvtest):
    table = pa.table({
        "id": pa.array([1], pa.int64()), "name": pa.array(["a"]), "amount": pa.array([1.0]),
        "day": pa.array([0], pa.date32()), "flag": pa.array([True]), "qty": pa.array([1], pa.uint64()),
        "ts": pa.array([0], pa.timestamp("us")), "price": pa.array([1], pa.decimal128(10, 2)),
    })
    document = contract(
        2,
        max_findings=9,
        columns={
            "id": {"not_null": True, "unique": True, "min": 1, "max": "1000"},
            "name": {"pattern": "^\\w+$", "allowed": ["b", "a", "B"], "max_length": 20},
            "amount": {"nan": "allow", "min": -1.5},
            "price": {"min": "0.5", "max": "99.99"},
            "ts": {"min": "2024-01-01T00:00:00Z"},
        },
        row_rules=[
            {"name": "r1", "compare": {"left": {"column": "amount"}, "op": "lte", "right": {"literal": 100}}},
            {"name": "r2", "when": {"left": {"column": "flag"}, "op": "eq", "right": {"literal": True}, "nulls": "fail"},
             "assert": {"column": "qty", "min": 1, "not_null": True}},
            {"name": "r3", "compare": {"left": {"literal": "x"}, "op": "ne", "right": {"column": "name"}}},
        ],
        dataset_rules={
            "row_count": {"min": 1},
            "null_ratio": {"name": {"max": 0.1}},
            "distinct_count": {"id": {"min": 5}},
            "distinct_ratio": {"flag": {"min": 0.0, "max": 1}},
            "composite_unique": [{"name": "cu", "columns": ["id", "day"], "nulls": "reject"}],
            "references": [{"name": "ref", "columns": ["id"], "reference": "dim", "reference_columns": ["dim_id"]}],
            "monotonicity": [{"name": "mono", "column": "ts", "direction": "strictly_increasing"}],
            "gap_detection": [{"name": "gap", "column": "day", "expected_step": 1, "tolerance": 0.5, "max_gaps": 3,
                               "nulls": "reject"}],
            "mutually_exclusive": [{"name": "mx", "columns": ["amount", "qty"], "mode": "exactly_one"}],
            "sum": [{"name": "s1", "column": "qty", "min": -5, "max": str(2**127 - 1)},
                    {"name": "s2", "column": "amount", "max": 1e3}],
            "mean": [{"name": "m", "column": "amount", "min": 0}],
            "std_dev": [{"name": "sd", "column": "qty", "max": 2.5}],
            "conditional_unique": [{"name": "cq", "columns": ["name"],
                                    "when": {"left": {"column": "qty"}, "op": "gt", "right": {"literal": 10}}}],
            "row_count_delta": [{"name": "rd", "against_reference": "yesterday", "min_ratio": 0.5}],
            "balance_equal": [{"name": "bal", "left_column": "amount", "right_column": "qty", "tolerance": 0.01}],
            "max_dominant_value_ratio": [{"name": "dom", "column": "flag", "max": 0.9}],
        },
    )
    no_len = b""
    flags = lambda *bits: bytes(bits)  # noqa: E731
    absent = b"\0"
    ts_ticks = (datetime.date(2024, 1, 1).toordinal() - EPOCH) * 86400 * 10**6
    kernels = (
        u64(0) + text("id") + b"\x04" + flags(0, 1, 1, 1, 0) + b"\1\0" + u64(1) + b"\1\0" + u64(1000)
        + absent + absent + no_len
        + u64(1) + text("name") + b"\x0f" + flags(0, 0, 0, 0, 0) + absent + absent
        + b"\1" + text("^\\w+$") + b"\1" + u64(3) + text("B") + text("a") + text("b")
        + tag("quorvalent:compiled-plan:length:v1") + absent + b"\1" + u64(20)
        + u64(2) + text("amount") + b"\x0a" + flags(0, 0, 0, 1, 1) + b"\1\3" + f64(-1.5) + absent + absent + absent
        + u64(6) + text("ts") + kind_timestamp_us() + flags(0, 0, 0, 1, 0)
        + b"\1\5" + u64(ts_ticks) + text("Microsecond") + absent + absent + absent
        + u64(7) + text("price") + b"\x0d\x0a\x02" + flags(0, 0, 0, 1, 0)
        + b"\1\4\2" + i128(50) + b"\1\4\2" + i128(9999) + absent + absent
    )
    column = lambda index, name, kind: b"\0" + u64(index) + text(name) + kind  # noqa: E731
    row_rules = (
        u64(3)
        + text("r1") + b"\0" + column(2, "amount", b"\x0a") + b"\3\0" + b"\1\3" + f64(100.0)
        + text("r2") + b"\1" + column(4, "flag", b"\0") + b"\0\1" + b"\1\0\1"
        + u64(5) + text("qty") + flags(0, 1, 0, 1, 0) + b"\1\1" + u64(1) + absent + absent + absent
        + text("r3") + b"\0" + b"\1\4" + text("x") + b"\1\0" + column(1, "name", b"\x0f")
    )
    always = (
        b"\1" + absent + b"\1" + u64(1) + absent
        + u64(1) + u64(1) + text("name") + absent + b"\1" + f64(0.1) + b"\x0f"
        + u64(1) + u64(0) + text("id") + absent + b"\1" + u64(5) + absent + b"\x04"
        + u64(1) + u64(4) + text("flag") + b"\1" + f64(0.0) + b"\1" + f64(1.0) + b"\0"
        + u64(1) + text("cu") + u64(2) + u64(0) + u64(3) + b"\1"
    )
    tagged = (
        tag("quorvalent:compiled-plan:references:v1") + u64(1) + text("ref") + text("dim") + u64(1)
        + u64(0) + text("id") + b"\x04" + text("dim_id") + b"\0"
        + tag("quorvalent:compiled-plan:monotonicity:v1") + u64(1) + text("mono") + u64(6) + text("ts")
        + kind_timestamp_us() + b"\1\0"
        + tag("quorvalent:compiled-plan:gap-detection:v1") + u64(1) + text("gap") + u64(3) + text("day") + b"\x0b"
        + f64(1.0) + f64(0.5) + u64(3) + b"\1"
        + tag("quorvalent:compiled-plan:mutually-exclusive:v1") + u64(1) + text("mx") + u64(2) + u64(2) + u64(5) + b"\1"
        + tag("quorvalent:compiled-plan:sum:v1") + u64(2)
        + text("s1") + u64(5) + text("qty") + b"\x08" + b"\0" + b"\1" + i128(-5) + b"\1" + i128(2**127 - 1)
        + text("s2") + u64(2) + text("amount") + b"\x0a" + b"\1" + absent + b"\1" + f64(1000.0)
        + tag("quorvalent:compiled-plan:statistic:v1") + u64(2)
        + text("m") + u64(2) + text("amount") + b"\x0a" + b"\0" + b"\1" + f64(0.0) + absent
        + text("sd") + u64(5) + text("qty") + b"\x08" + b"\1" + absent + b"\1" + f64(2.5)
        + tag("quorvalent:compiled-plan:conditional-unique:v1") + u64(1) + text("cq") + u64(1) + u64(1) + b"\0"
        + column(5, "qty", b"\x08") + b"\4\0" + b"\1\2" + u64(10)
        + tag("quorvalent:compiled-plan:row-count-delta:v1") + u64(1) + text("rd") + text("yesterday")
        + b"\1" + f64(0.5) + absent
        + tag("quorvalent:compiled-plan:balance-equal:v1") + u64(1) + text("bal") + u64(2) + u64(5) + b"\x0a\x08"
        + f64(0.01)
        + tag("quorvalent:compiled-plan:dominant-value:v1") + u64(1) + text("dom") + u64(4) + text("flag") + f64(0.9)
    )
    schema_text, plan_text = qvtest.plan_digests(document, table)
    assert schema_text == schema_digest(table.schema)
    assert plan_text == plan_digest(True, table.schema, u64(9) + kernels + row_rules + always + tagged)


def test_unsupported_schema_types_refuse_both_digests(qvtest):
    table = pa.table({"h": pa.array([1.0], pa.float16()), "id": pa.array([1], pa.int64())})
    with pytest.raises(qvtest.SchemaError, match='^Unsupported Arrow type `Float16` for canonical fingerprinting\nin column "h"$'):
        qvtest.plan_digests(contract(1, columns={"id": {"not_null": True}}), table)
