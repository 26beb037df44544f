"""profile_arrow against Python models: pyarrow for counts, the encoding oracle for distinct values and the type
texts, fingerprint_arrow for the fingerprint, plain Python floats for the extremes."""

import inspect
import json
import math
import os
import random
import stat
from decimal import Decimal

import pyarrow as pa
import pytest

import encoding_oracle as oracle
from encoding_tables import mixed_table, reader, rebatched

EXTREME_TYPES = (pa.types.is_integer, pa.types.is_floating, pa.types.is_timestamp)
SNAN = 0x7FF0000000000001  # the bits of a signalling NaN


def expected_extremes(array):
    """(min, max) as the profile reports them: NaN never beats a number, non-finite results are None."""
    t = array.type
    if not any(pred(t) for pred in EXTREME_TYPES):
        return None, None
    raw = array.view(pa.int64()) if pa.types.is_timestamp(t) else array
    values = [float(v) for v in raw.to_pylist() if v is not None]
    numbers = [v for v in values if not math.isnan(v)]
    if not numbers:
        return None, None
    lo, hi = min(numbers), max(numbers)
    return (lo if math.isfinite(lo) else None), (hi if math.isfinite(hi) else None)


def expected_column(field, array, exact):
    encodings = {oracle.encode_cell(array, i) for i in range(len(array)) if array[i].is_valid}
    lo, hi = expected_extremes(array)
    return {
        "name": field.name, "data_type": oracle.display(field.type), "null_count": array.null_count,
        "non_null_count": len(array) - array.null_count, "distinct_count": len(encodings) if exact else None,
        "distinct_limited": False, "min": lo, "max": hi,
    }


@pytest.mark.parametrize("distinct", ["none", "exact"])
def test_profile_matches_the_models(qv, distinct):
    table = mixed_table()
    profile = qv.profile_arrow(rebatched(table, [2, 0, 4, 1]), distinct=distinct)
    assert list(profile) == ["columns", "fingerprint", "rows"]
    assert profile["rows"] == table.num_rows
    assert profile["fingerprint"] == qv.fingerprint_arrow(table, "v1")
    for field, column, got in zip(table.schema, table.columns, profile["columns"]):
        array = column.combine_chunks()
        assert list(got) == sorted(got)
        assert got == expected_column(field, array, distinct == "exact"), field.name


def test_extremes_by_type_family(qv):
    nan = float("nan")
    columns = {
        "only_nan": pa.array([nan, nan]),
        "nan_first": pa.array([nan, 2.5, -1.0, nan]),
        "pos_inf": pa.array([1.0, math.inf]),
        "neg_inf": pa.array([-math.inf, 1.0]),
        "u64": pa.array([2**64 - 1, 0], pa.uint64()),
        "i64": pa.array([2**63 - 1, -(2**63) + 1], pa.int64()),
        "f32": pa.array([0.1, -2.0], pa.float32()),
        "ts_ms": pa.array([1700000000123, -5], pa.timestamp("ms", tz="UTC")),
        "d32": pa.array([1, 2], pa.date32()),
        "dec": pa.array([1, 2], pa.decimal128(5, 0)),
        "zeros": pa.array([0.0, -0.0]),
        # Signalling NaNs (by their bits) in the middle and first: numbers around them keep their extremes.
        "signalling": pa.array([0x3FF0000000000000, SNAN, 0x4008000000000000, SNAN, 0xC000000000000000],
                               pa.uint64()).view(pa.float64()),
        "signalling_first": pa.array([SNAN, 0x4000000000000000, 0x4014000000000000], pa.uint64()).view(pa.float64()),
    }

    def profiled(name, distinct="none"):
        (column,) = qv.profile_arrow(pa.table({name: columns[name]}), distinct)["columns"]
        return column

    got = {name: (profiled(name)["min"], profiled(name)["max"]) for name in columns}
    assert got == {
        "only_nan": (None, None), "nan_first": (-1.0, 2.5), "pos_inf": (1.0, None), "neg_inf": (None, 1.0),
        "u64": (0.0, 2.0**64), "i64": (float(-(2**63) + 1), float(2**63)),
        "f32": (-2.0, float(pa.scalar(0.1, pa.float32()).as_py())),
        "ts_ms": (-5.0, 1700000000123.0), "d32": (None, None), "dec": (None, None), "zeros": (0.0, 0.0),
        "signalling": (-2.0, 3.0), "signalling_first": (2.0, 5.0),
    }
    assert all(isinstance(v, float) for pair in got.values() for v in pair if v is not None)
    assert profiled("zeros", "exact")["distinct_count"] == 2
    assert profiled("only_nan", "exact")["distinct_count"] == 1


@pytest.mark.parametrize("distinct,count", [("none", None), ("exact", 0)])
def test_empty_streams_and_null_columns(qv, distinct, count):
    schema = pa.schema([("i", pa.int64()), ("s", pa.string()), ("h", pa.float16())])
    empty = qv.profile_arrow(reader([], schema), distinct)
    assert empty["rows"] == 0
    # fingerprint_arrow refuses the Float16 field before reading; the profile hashes it like any other field.
    assert empty["fingerprint"] == oracle.fingerprint_v1(schema, [])
    for column in empty["columns"]:
        assert (column["null_count"], column["non_null_count"], column["min"], column["max"]) == (0, 0, None, None)
        assert column["distinct_count"] == count
    # Nulls have an encoding of their own, so a Float16 column of nulls only is profiled too.
    nulls = pa.table({"i": pa.array([None] * 3, pa.int64()), "h": pa.array([None] * 3, pa.float16())})
    for column in qv.profile_arrow(nulls, distinct)["columns"]:
        assert (column["null_count"], column["non_null_count"], column["min"], column["max"]) == (3, 0, None, None)
        assert column["distinct_count"] == count


def test_the_profile_counts_no_null_where_the_rule_counts_one(qv):
    table = pa.table({"x": [1, 1, None]})
    assert qv.profile_arrow(table, "exact")["columns"][0]["distinct_count"] == 1
    contract = {"version": "quorvalent.contract.v2", "columns": {"x": {}},
                "dataset_rules": {"distinct_count": {"x": {"exact": 2}}}}
    assert qv.check_arrow(table, json.dumps(contract))["valid"]


@pytest.mark.parametrize("distinct", ["none", "exact"])
def test_unsupported_type_fails_at_its_first_value(qv, distinct):
    table = pa.table({"h": pa.array([None, 1.5], pa.float16())})
    with pytest.raises(qv.SchemaError, match='^Unsupported Arrow type `Float16` for canonical fingerprinting\nin column "h"$') as info:
        qv.profile_arrow(table, distinct)
    assert info.value.code == "QV_UNSUPPORTED_TYPE"


def test_distinct_mode_is_checked_before_any_batch_is_read(qv):
    read = []

    def batches():
        read.append(True)
        yield pa.record_batch({"x": [1]})

    for mode in ["EXACT", "Exact", "exact ", "", "None"]:
        source = pa.RecordBatchReader.from_batches(pa.schema([("x", pa.int64())]), batches())
        with pytest.raises(qv.ContractError) as info:
            qv.profile_arrow(source, distinct=mode)
        assert str(info.value) == f"Unsupported distinct mode `{mode}`; expected `none` or `exact`"
        assert info.value.code == "QV_CONTRACT_INVALID_JSON"
    assert read == []


def test_a_column_out_of_budget_is_limited_and_the_others_stay_exact(qv):
    n = 1000
    table = pa.table({
        "wide": pa.array([f"{i:06d}" + "x" * 300 for i in range(n)]),
        "few": pa.array([i % 3 for i in range(n)], pa.int8()),
        "gaps": pa.array([None] * n, pa.int64()),
    })
    profile = qv.profile_arrow(rebatched(table, [400, 300, 300]), "exact",
                               max_memory_bytes=256 * 1024, max_temp_bytes=0)
    got = {c["name"]: (c["distinct_count"], c["distinct_limited"]) for c in profile["columns"]}
    assert got == {"wide": (None, True), "few": (3, False), "gaps": (0, False)}
    assert profile["fingerprint"] == qv.fingerprint_arrow(table)
    # Enough room for everything: every column exact.
    roomy = qv.profile_arrow(table, "exact", max_memory_bytes=64 << 20)
    assert [c["distinct_count"] for c in roomy["columns"]] == [n, 3, 0]


def test_spilled_counts_equal_python_sets(qv):
    n = 50000
    values = [(i * 7919) % 20011 for i in range(n)]
    table = pa.table({"v": pa.array(values, pa.int64()), "s": pa.array([str(v % 977) for v in values])})
    profile = qv.profile_arrow(rebatched(table, [n // 4] * 4), "exact", row_count_hint=1000,
                               max_memory_bytes=1 << 20)
    assert [c["distinct_count"] for c in profile["columns"]] == [len(set(values)), len({v % 977 for v in values})]
    assert not any(c["distinct_limited"] for c in profile["columns"])


def test_nulls_after_the_move_into_the_store_are_not_values(qv):
    """Under 1 MiB both columns move into their stores, which then take the later rows 64 at a time: a null slot
    of such a block is no value (neither 0 nor "")."""
    n = 300000
    values = [None if i % 7 == 3 else (i * 2654435761) % 2**61 + 1 for i in range(n)]
    table = pa.table({"v": pa.array(values, pa.int64()),
                      "s": pa.array([None if v is None else f"{v:x}" for v in values])})
    profile = qv.profile_arrow(rebatched(table, [n // 6] * 6), "exact", max_memory_bytes=1 << 20)
    expected = len({v for v in values if v is not None})
    assert [(c["distinct_count"], c["null_count"]) for c in profile["columns"]] == [(expected, n - expected)] * 2


def test_budget_errors_that_are_not_limits(qv):
    table = pa.table({"x": [1, 2]})
    # Each store reserves its duplicate-sample room when it is made: 100 samples x 16 bytes.
    with pytest.raises(qv.ResourceLimitError) as info:
        qv.profile_arrow(table, "exact", max_memory_bytes=1000)
    assert (info.value.resource, info.value.requested_bytes, info.value.limit_bytes) == ("memory", 1600, 1000)
    # Without distinct counting nothing is reserved.
    assert qv.profile_arrow(table, "none", max_memory_bytes=0, max_temp_bytes=0)["rows"] == 2


def watched_tmp(tmp_path, monkeypatch):
    """Points the system temporary directory at tmp_path; returns a generator factory that records its content
    while the call reads the stream."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    seen = []

    def source(table):
        def batches():
            for batch in table.to_batches():
                yield batch
                seen.append(sorted(os.listdir(tmp_path)))
        return pa.RecordBatchReader.from_batches(table.schema, batches())

    return source, seen


def test_temporary_directory_only_for_exact_and_gone_after(qv, tmp_path, monkeypatch):
    source, seen = watched_tmp(tmp_path, monkeypatch)
    table = pa.table({"x": [1, 2, 3]})
    qv.profile_arrow(source(table), "none")
    assert seen == [[]]
    # Exact counts make it only once they spill.
    qv.profile_arrow(source(table), "exact")
    assert seen[-1] == []
    qv.profile_arrow(source(pa.table({"x": list(range(20000))})), "exact", max_memory_bytes=64 << 10)
    (name,) = seen[-1]
    assert name.startswith(".tmp") and len(name) > len(".tmp")
    assert os.listdir(tmp_path) == []
    bad = pa.table({"h": pa.array([1.0], pa.float16())})
    with pytest.raises(qv.SchemaError):
        qv.profile_arrow(bad, "exact")
    assert os.listdir(tmp_path) == []


def test_temporary_directory_is_private(qv, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    modes = []

    def batches():
        yield pa.record_batch({"x": list(range(20000))})  # enough to spill under 64 KiB
        modes.extend(stat.S_IMODE(os.stat(tmp_path / name).st_mode) for name in os.listdir(tmp_path))

    qv.profile_arrow(pa.RecordBatchReader.from_batches(pa.schema([("x", pa.int64())]), batches()), "exact",
                     max_memory_bytes=64 << 10)
    assert modes == [0o700]


def test_signature_and_argument_errors(qv):
    params = inspect.signature(qv.profile_arrow).parameters
    assert list(params) == ["source", "distinct", "row_count_hint", "max_memory_bytes", "max_temp_bytes"]
    assert params["distinct"].default == "none" and params["row_count_hint"].default is None
    table = pa.table({"x": [1]})
    assert qv.profile_arrow(source=table, distinct="exact", row_count_hint=None)["rows"] == 1
    with pytest.raises(TypeError, match="not an instance of 'str'"):
        qv.profile_arrow(table, distinct=None)
    with pytest.raises(OverflowError):
        qv.profile_arrow(table, max_memory_bytes=-1)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        qv.profile_arrow(table, row_count_hint="10")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'source'"):
        qv.profile_arrow()


def shaped_table(rows, seed):
    """Columns whose values stress distinct counting: many duplicates, nearly all distinct, long shared prefixes,
    texts around 8 bytes that differ only by trailing zero bytes, one value, only nulls, every fixed width,
    float bit patterns (signed zeros, two NaNs), views, decimals and nested values."""
    rng = random.Random(seed)

    def nullable(values, share=0.1):
        return [None if rng.random() < share else v for v in values]

    def pick(pool):
        return [rng.choice(pool) for _ in range(rows)]

    float_bits = [0, 1 << 63, 0x7FF8000000000000, 0x7FF8000000000001, 0x7FF0000000000000, 0x3FF0000000000000]
    float_bits += [rng.getrandbits(64) & ~(0x7FF << 52) for _ in range(300)]
    texts = [("a" * rng.randrange(12)) + "\x00" * rng.randrange(3) for _ in range(40)] + ["", "\x00"]
    prefix = "shared-prefix/" * 6
    return pa.table({
        "dups": pa.array(nullable([rng.randrange(50) for _ in range(rows)]), pa.int64()),
        "ids": pa.array([rng.getrandbits(64) - 2**63 for _ in range(rows - 2)] + [0, -1], pa.int64()),
        "u8": pa.array(pick(range(256)), pa.uint8()),
        "i16": pa.array(nullable(pick(range(-3000, 3000))), pa.int16()),
        "i32": pa.array(pick(range(-10**6, 10**6)), pa.int32()),
        "f64": pa.array(nullable(pick(float_bits)), pa.uint64()).view(pa.float64()),
        "flag": pa.array(nullable(pick([True, False]))),
        "short": pa.array(nullable(pick(texts))),
        "prefixed": pa.array([prefix + str(rng.randrange(rows)) for _ in range(rows)]),
        "large": pa.array(nullable(pick(texts + [prefix])), pa.large_string()),
        "view": pa.array(pick([prefix + str(i) for i in range(500)] + texts), pa.string_view()),
        "bin": pa.array(pick([bytes([i % 7]) * (i % 19) for i in range(200)]), pa.binary()),
        "dec": pa.array(pick([Decimal(i) / 8 for i in range(-400, 400)]), pa.decimal128(12, 3)),
        # 16-byte numbers on both sides of what the low 8 bytes hold with the high ones extending their sign.
        "wide_dec": pa.array(pick([Decimal(sign * (2**63 + d)) for sign in (1, -1) for d in range(-3, 3)]
                                  + [Decimal(sign * (2**64 + d)) for sign in (1, -1) for d in range(200)]
                                  + [Decimal(d) for d in range(-200, 200)]), pa.decimal128(38, 0)),
        "lists": pa.array(nullable(pick([[], [None], [1], [1, None], [2, 1], [1, 2], list(range(9))])),
                          pa.list_(pa.int32())),
        "ts": pa.array(pick(range(-5, 2000)), pa.timestamp("ms")),
        "one": pa.array(["the only value"] * rows),
        "nulls": pa.array([None] * rows, pa.float64()),
    })


@pytest.mark.parametrize("memory", [None, 512 * 1024])
def test_distinct_counts_over_value_shapes(qv, tmp_path, monkeypatch, memory):
    """The sets of a roomy budget and, under 512 KiB, the stores they move into, which then spill."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    rows = 12000
    table = shaped_table(rows, seed=memory or 1)
    rng = random.Random(7)
    sizes = [rng.randrange(1, 3000) for _ in range(8)]
    spilled = []

    def batches():
        for batch in rebatched(table, sizes):
            yield batch
            spilled.append(any(files for _, _, files in os.walk(tmp_path)))

    options = {} if memory is None else {"max_memory_bytes": memory}
    profile = qv.profile_arrow(pa.RecordBatchReader.from_batches(table.schema, batches()), "exact", **options)
    assert memory is None or any(spilled)  # the small budget really takes the stores' path
    assert profile["fingerprint"] == qv.fingerprint_arrow(table, "v1")
    for field, column, got in zip(table.schema, table.columns, profile["columns"]):
        assert got == expected_column(field, column.combine_chunks(), True), field.name


@pytest.mark.parametrize("kind", ["int64", "short text", "long text", "decimal"])
def test_sets_full_of_repeating_values_count_on_with_their_store(qv, tmp_path, monkeypatch, kind):
    """Under 1 MiB the column of repeating values fills its sets, keeps them to look its values up and sends
    those they cannot take to its store; the column of new values that starts half way then needs their memory,
    so those sets move into the store that already holds values. Alone, the repeating column keeps its sets to
    the end."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    rng = random.Random(kind)
    rows = 300000
    # Drawn from a pool that grows with the row: most values repeat, and new ones keep coming.
    repeating = [rng.randrange(i // 3 + 1) for i in range(rows)]
    late = [None] * (rows // 2) + [rng.getrandbits(62) for _ in range(rows - rows // 2)]
    shape = {
        "int64": (pa.int64(), lambda v: v),
        "short text": (pa.string(), str),
        "long text": (pa.large_string(), lambda v: f"value number {v:09d}"),
        "decimal": (pa.decimal128(20, 2), lambda v: Decimal(v) / 100),
    }[kind]
    table = pa.table({
        "repeating": pa.array([shape[1](v) for v in repeating], shape[0]),
        "late": pa.array([None if v is None else shape[1](v) for v in late], shape[0]),
    })
    expected = [len(set(repeating)), len(set(late) - {None})]
    profile = qv.profile_arrow(rebatched(table, [rows // 8] * 8), "exact", max_memory_bytes=1 << 20)
    assert [(c["distinct_count"], c["distinct_limited"]) for c in profile["columns"]] == [(n, False) for n in expected]
    alone = qv.profile_arrow(rebatched(table.select(["repeating"]), [rows // 8] * 8), "exact",
                             max_memory_bytes=1 << 20)
    assert alone["columns"][0]["distinct_count"] == expected[0]


def test_values_moved_from_the_sets_into_the_store_keep_the_zero_word(qv):
    """Under 1 MiB the sets of 300,000 distinct values move into their stores. 0 and the empty text, here in the
    first row, are held as the word 0, which a set keeps beside its tables; a move must not lose it."""
    n = 300000
    rng = random.Random(76)
    numbers = list(range(1, n))
    rng.shuffle(numbers)
    numbers.insert(0, 0)
    table = pa.table({
        "n": pa.array(numbers, pa.int64()),
        "s": pa.array(["" if v == 0 else str(v) for v in numbers]),
    })
    profile = qv.profile_arrow(rebatched(table, [n // 6] * 6), "exact", max_memory_bytes=1 << 20)
    assert [(c["distinct_count"], c["distinct_limited"]) for c in profile["columns"]] == [(n, False), (n, False)]


def test_counts_through_chains_and_their_move_into_the_store(qv):
    """Past a table the caches hold, a column's words go to chains. Under 4 MiB those of 600,000 distinct numbers
    (0 among the first) outgrow the sets and move into the store; the 150,000 values of a column that repeats them
    compact in their chains and stay."""
    rows = 600000
    rng = random.Random(73)
    distinct = list(range(1, rows))
    rng.shuffle(distinct)
    distinct.insert(5, 0)
    repeating = [rng.randrange(150000) for _ in range(rows)]
    table = pa.table({"distinct": pa.array(distinct, pa.int64()), "repeating": pa.array(repeating, pa.int64())})
    expected = [len(set(distinct)), len(set(repeating))]
    for memory in (4 << 20, 64 << 20):
        profile = qv.profile_arrow(rebatched(table, [rows // 10] * 10), "exact", max_memory_bytes=memory)
        assert [(c["distinct_count"], c["distinct_limited"]) for c in profile["columns"]] == [
            (n, False) for n in expected], memory


def test_wide_decimals_moved_into_the_store_stay_apart(qv):
    """A 16-byte number whose high half only extends the sign of its low half is held as that low word; under
    1 MiB the sets of 300,000 distinct decimals move into their store, and -k (held as a word) must stay apart
    from 2**64 - k (held as its bytes), whose low halves are the same."""
    pairs = 150000
    values = [Decimal(v) for k in range(1, pairs + 1) for v in (-k, 2**64 - k)]
    random.Random(16).shuffle(values)
    table = pa.table({"d": pa.array(values, pa.decimal128(38, 0))})
    for memory in (1 << 20, 64 << 20):
        profile = qv.profile_arrow(rebatched(table, [len(values) // 6] * 6), "exact", max_memory_bytes=memory)
        assert profile["columns"][0]["distinct_count"] == len(set(values)), memory


def test_counts_of_repeating_values_whose_chains_outgrow_the_sets(qv):
    """Values that repeat, but whose distinct words outgrow the sets' part of the budget in chains: the counter
    keeps its chains and gives some of their partitions to the store, which then takes every value of those, so
    that none is counted in both."""
    rows = 900000
    rng = random.Random(1)
    values = [rng.randrange(300000) * 7919 for _ in range(rows)]
    values[3] = 0
    table = pa.table({"pooled": pa.array(values, pa.int64())})
    for memory in (3 << 20, 4 << 20):
        profile = qv.profile_arrow(rebatched(table, [rows // 9] * 9), "exact", max_memory_bytes=memory)
        assert profile["columns"][0]["distinct_count"] == len(set(values)), memory
