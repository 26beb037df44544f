"""Row rules over pyarrow data, judged by Python's own comparisons: bytes ordering of texts, integer and IEEE
float arithmetic, the null policies, rows numbered across batches, and the rows a `when` selects."""
import datetime
import decimal
import json
import operator
import random
import struct

import pyarrow as pa
import pytest

OPS = {"eq": operator.eq, "ne": operator.ne, "lt": operator.lt, "lte": operator.le, "gt": operator.gt,
       "gte": operator.ge}
NULLS = ("skip", "fail", "equal")
NAN = float("nan")


def contract(rules):
    return json.dumps({"version": "quorvalent.contract.v2", "columns": {}, "row_rules": rules,
                       "max_findings": 1 << 20})


def compare(left, op, right, nulls="skip"):
    return {"left": left, "op": op, "right": right, "nulls": nulls}


def holds(a, b, op, nulls):
    """The outcome a row must have; None for a skipped row."""
    if a is None or b is None:
        if nulls == "skip":
            return None
        if nulls == "fail":
            return False
        return {"eq": a is None and b is None, "ne": (a is None) != (b is None)}.get(op, False)
    return OPS[op](a, b)


def table(batch_rows, **columns):
    """A table of `columns` (name: (values, type)) in batches of `batch_rows` rows."""
    t = pa.table({name: pa.array(values, type) for name, (values, type) in columns.items()})
    return pa.Table.from_batches(t.to_batches(max_chunksize=batch_rows))


def failures(qvtest, data, rules):
    """{rule name: sorted failing rows} from the findings of every rule, with their column and message checked."""
    result = qvtest.run_row_rules(contract(rules), data, 1 << 20)
    assert not result["truncated"]
    out = {rule["name"]: [] for rule in rules}
    for kind, column, row, message in result["findings"]:
        name = message.split("`")[1]
        rule = next(r for r in rules if r["name"] == name)
        assert kind == "compare" and message == f"Relational rule `{name}` failed"
        left = rule["compare"]["left"]
        assert column == left.get("column", rule["compare"]["right"].get("column"))
        out[name].append(row)
    assert result["violation_count"] == sum(len(rows) for rows in out.values())
    return out


def every_shape(a, b, literal, ops=OPS):
    """Relational rules a op b, a op literal and literal op a under every null policy, named by shape."""
    rules = []
    for op in ops:
        for nulls in NULLS:
            rules.append({"name": f"cc {op} {nulls}", "compare": compare({"column": a}, op, {"column": b}, nulls)})
            rules.append({"name": f"cl {op} {nulls}",
                          "compare": compare({"column": a}, op, {"literal": literal}, nulls)})
            rules.append({"name": f"lc {op} {nulls}",
                          "compare": compare({"literal": literal}, op, {"column": a}, nulls)})
    return rules


def oracle(rules, xs, ys, literal_value):
    out = {}
    for rule in rules:
        shape, op, nulls = rule["name"].split()
        pairs = {"cc": zip(xs, ys), "cl": ((x, literal_value) for x in xs), "lc": ((literal_value, x) for x in xs)}
        out[rule["name"]] = [row for row, (a, b) in enumerate(pairs[shape]) if holds(a, b, op, nulls) is False]
    return out


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def random_values(rng, pool, n, null_share=0.15):
    return [None if rng.random() < null_share else rng.choice(pool) for _ in range(n)]


NUMERIC_CASES = [
    (pa.int8(), [-128, -1, 0, 1, 127], 0, 0),
    (pa.uint64(), [0, 1, 2**63, 2**64 - 1], 0, 0),
    (pa.int64(), [-2**63, -5, 5, 2**63 - 1], -5, -5),
    (pa.float64(), [NAN, -0.0, 0.0, 0.1, -1.5, float("inf")], 0.1, 0.1),
    # The Float32 literal 0.1 is compared as the nearest 32-bit float, which is what the column holds.
    (pa.float32(), [f32(v) for v in (0.1, -0.0, 0.0, 2.5, -3.25)] + [NAN], 0.1, f32(0.1)),
]


@pytest.mark.parametrize("type,pool,literal,literal_value", NUMERIC_CASES, ids=lambda v: str(v))
def test_numbers_against_python_arithmetic(qvtest, type, pool, literal, literal_value):
    rng = random.Random(str(type))
    xs, ys = random_values(rng, pool, 150), random_values(rng, pool, 150)
    rules = every_shape("a", "b", literal)
    data = table(64 if type == pa.int8() else 150, a=(xs, type), b=(ys, type))
    assert failures(qvtest, data, rules) == oracle(rules, xs, ys, literal_value)


def test_dates_and_timestamps_by_their_counts(qvtest):
    day = datetime.date(2024, 2, 29)
    dates = [day + datetime.timedelta(days=d) for d in (-400, -1, 0, 1)] + [datetime.date(1969, 12, 31)]
    stamps = [1_700_000_000_000_001, 1_700_000_000_000_000, -1, 0]
    rng = random.Random(7)
    xs, ys = random_values(rng, dates, 90), random_values(rng, dates, 90)
    ts, us = random_values(rng, stamps, 90), random_values(rng, stamps, 90)
    data = table(40, a=(xs, pa.date32()), b=(ys, pa.date32()),
                 t=(ts, pa.timestamp("us", tz="UTC")), u=(us, pa.timestamp("us", tz="UTC")))
    epoch = datetime.date(1970, 1, 1)
    days = lambda vs: [None if v is None else (v - epoch).days for v in vs]
    date_rules = every_shape("a", "b", 19782)  # 2024-02-29 as a day count
    stamp_rules = [dict(r, name="ts " + r["name"]) for r in every_shape("t", "u", 0)]
    found = failures(qvtest, data, date_rules + stamp_rules)
    assert {k: v for k, v in found.items() if not k.startswith("ts ")} == oracle(date_rules, days(xs), days(ys), 19782)
    expected = oracle([dict(r, name=r["name"][3:]) for r in stamp_rules], ts, us, 0)
    assert {k[3:]: v for k, v in found.items() if k.startswith("ts ")} == expected


TOKENS = ["", "a", "ab", "B", "z", "\u00e9", "\u00c3", "\u4e2d", "\U0001F600", "abcdefghijklm", "\x7f"]


@pytest.mark.parametrize("type", [pa.string(), pa.large_string(), pa.string_view()], ids=str)
def test_texts_in_unsigned_byte_order(qvtest, type):
    rng = random.Random(11)
    pool = sorted({"".join(rng.choice(TOKENS) for _ in range(rng.randint(0, 3))) for _ in range(60)})
    xs, ys = random_values(rng, pool, 200), random_values(rng, pool, 200)
    literal = "ab\u00e9"
    rules = every_shape("a", "b", literal)
    data = table(70, a=(xs, type), b=(ys, type))
    encode = lambda vs: [None if v is None else v.encode() for v in vs]
    assert failures(qvtest, data, rules) == oracle(rules, encode(xs), encode(ys), literal.encode())


def test_compare_bytes_matches_python_bytes_ordering(qvtest):
    rng = random.Random(13)
    # Short strings over a few byte values (0x00, 0x7f, 0x80, 0xff among them) give prefixes and equal pairs.
    alphabet = [0x00, 0x01, 0x41, 0x61, 0x7F, 0x80, 0xC3, 0xFF]
    strings = [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 5))) for _ in range(120)]
    for a in strings[:60]:
        for b in strings[60:] + [a, a[:-1], a + b"\x00"]:
            for name, op in OPS.items():
                assert qvtest.compare_bytes(a, b, name) is op(a, b), (a, b, name)


def test_booleans_eq_and_ne(qvtest):
    rng = random.Random(3)
    xs, ys = random_values(rng, [True, False], 100), random_values(rng, [True, False], 100)
    rules = every_shape("a", "b", True, ops=("eq", "ne"))
    assert failures(qvtest, table(33, a=(xs, pa.bool_()), b=(ys, pa.bool_())), rules) == oracle(rules, xs, ys, True)


def test_decimals_column_against_column(qvtest):
    D = decimal.Decimal
    pool = [D("-1.00"), D("-0.50"), D("0.00"), D("12345678.91"), D("-99999999.99")]
    rng = random.Random(5)
    xs, ys = random_values(rng, pool, 80), random_values(rng, pool, 80)
    rules = [r for r in every_shape("a", "b", 0) if r["name"].startswith("cc")]
    type = pa.decimal128(10, 2)
    assert failures(qvtest, table(30, a=(xs, type), b=(ys, type)), rules) == oracle(rules, xs, ys, None)


def test_select_condition_rows_per_batch(qvtest):
    xs = [3, None, 5, 3, 3, None, 1]
    data = table(3, a=(xs, pa.int32()))
    when = json.dumps(compare({"column": "a"}, "eq", {"literal": 3}))
    assert qvtest.select_condition_rows(when, data) == [[0], [0, 1], []]
    assert qvtest.select_condition_rows(when, pa.table({"a": pa.array([], pa.int32())})) == []


def test_conditional_rule_over_batches(qvtest):
    D = decimal.Decimal
    status = ["open", "open", None, "closed", "open", "open"]
    amount = [D("-1.00"), None, D("-9.99"), D("-9.99"), D("5.00"), D("-0.50")]
    data = table(4, status=(status, pa.string()), amount=(amount, pa.decimal128(6, 2)))
    rules = [{"name": "r1", "when": compare({"column": "status"}, "eq", {"literal": "open"}),
              "assert": {"column": "amount", "not_null": True, "min": "-0.50", "max": "4.99"}}]
    result = qvtest.run_row_rules(contract(rules), data, 100)
    assert result["findings"] == [
        ("conditional", "amount", 0, "Conditional rule `r1` failed `min`"),
        ("conditional", "amount", 1, "Conditional rule `r1` failed `not_null`"),
        ("conditional", "amount", 4, "Conditional rule `r1` failed `max`"),
    ]


def test_binary_assertion_fails_the_rule_after_earlier_findings(qvtest):
    data = table(10, k=([1, 1, 1], pa.int8()), x=([None, b"v", None], pa.binary()))
    rules = [{"name": "rb", "when": compare({"column": "k"}, "eq", {"literal": 1}),
              "assert": {"column": "x", "not_null": True}}]
    with pytest.raises(qvtest.SchemaError) as info:
        qvtest.run_row_rules(contract(rules), data, 100)
    assert info.value.code == "QV_UNSUPPORTED_TYPE"
    assert "conditional assertion for Binary" in str(info.value)


def test_every_failure_counted_past_the_sample(qvtest):
    xs = list(range(1000))
    result = qvtest.run_row_rules(contract([{"name": "r", "compare": compare({"column": "a"}, "lt", {"literal": -1})}]),
                                  table(300, a=(xs, pa.int64())), 5)
    assert result["violation_count"] == 1000 and result["truncated"]
    assert [row for _, _, row, _ in result["findings"]] == [0, 1, 2, 3, 4]
