"""The fingerprints' bulk column paths against the cell-by-cell paths (encode_cell per cell, one plain hasher
update at a time), on random columns of every encoder kind, with and without nulls, sliced at odd offsets and
cut into odd batches. The rare huge values take the paths around the staging buffer."""

import random

import pyarrow as pa
import pytest

from encoding_tables import rebatched

ROWS = 700


def maybe_null(rng, values, null_share):
    return [None if null_share and rng.random() < null_share else v for v in values]


def text(rng):
    size = rng.choice([0, 1, 5, 12, 13, 40, 600]) if rng.random() > 0.004 else 300_000
    return "abcdé\u4e2d"[rng.randrange(6):] * (size // 7) + "x" * rng.randrange(2)


def columns(rng, null_share):
    n = ROWS + 80
    ints = [rng.randrange(-2**62, 2**62) for _ in range(n)]

    def col(values, type_):
        return pa.array(maybe_null(rng, values, null_share), type_)

    small = col([v % 30000 for v in ints], pa.int16())
    words = col([text(rng) for _ in range(n)], pa.string())
    # Struct fields with offsets of their own, under a struct validity of its own.
    struct = pa.StructArray.from_arrays(
        [small.slice(5, n - 10), words.slice(3, n - 10), col([v % 3 == 0 for v in ints], pa.bool_()).slice(1, n - 10),
         col([v % 10**18 for v in ints], pa.decimal128(20, 2)).slice(2, n - 10),
         col([text(rng)[:20] for _ in range(n)], pa.string_view()).slice(4, n - 10)],
        names=["s", "w", "b", "d", "v"],
        mask=pa.array([bool(null_share) and rng.random() < null_share for _ in range(n - 10)]))

    def lists(value, type_):
        rows = []
        for _ in range(n):
            size = rng.choice([0, 1, 2, 3, 7]) if rng.random() > 0.004 else 12_000
            rows.append(maybe_null(rng, [value() for _ in range(size)], null_share))
        return col(rows, type_)

    def sliced_child_lists(value, type_, start):
        # Lists without nulls of their own over a child that starts at an offset and may hold nulls.
        bounds = [0]
        for _ in range(n):
            bounds.append(bounds[-1] + rng.choice([0, 1, 2, 5]))
        child = col([value() for _ in range(bounds[-1] + start)], type_).slice(start)
        return pa.ListArray.from_arrays(pa.array(bounds, pa.int32()), child)

    def masked_lists(make, value, type_, start, sizes=(0, 1, 2, 5)):
        # Null rows that still span elements, over a child without nulls that starts at an offset.
        bounds = [0]
        for _ in range(n):
            bounds.append(bounds[-1] + rng.choice(sizes))
        child = pa.array([value() for _ in range(bounds[-1] + start)], type_).slice(start)
        mask = pa.array([bool(null_share) and rng.random() < null_share for _ in range(n)])
        return make(bounds, child, mask)

    return {
        "i8": col([v % 100 for v in ints], pa.int8()),
        "i16": small,
        "u32": col([v % 2**32 for v in ints], pa.uint32()),
        "i64": col(ints, pa.int64()),
        "f32": col([rng.choice([0.0, -0.0, float("nan"), 1.5, -3e30]) for _ in range(n)], pa.float32()),
        "f64": col([v / 7 for v in ints], pa.float64()),
        "d32": col([v % 40000 for v in ints], pa.date32()),
        "ts": col([v % 2**50 for v in ints], pa.timestamp("ns", tz="Europe/Paris")),
        "dec": col([v % 10**18 for v in ints], pa.decimal128(20, 2)),
        "flag": col([v % 5 == 0 for v in ints], pa.bool_()),
        "text": words,
        "large": col([text(rng) for _ in range(n)], pa.large_string()),
        "bin": col([bytes(rng.randrange(256) for _ in range(v % 20)) for v in ints], pa.binary()),
        "view": col([text(rng) for _ in range(n)], pa.string_view()),
        "list": lists(lambda: rng.randrange(-2**31, 2**31), pa.list_(pa.int32())),
        "llist": lists(lambda: rng.randrange(-2**63, 2**63), pa.large_list(pa.int64())),
        "fsl": col([maybe_null(rng, [rng.randrange(-99, 99) for _ in range(3)], null_share) for _ in range(n)],
                   pa.list_(pa.int16(), 3)),
        "list_u8": sliced_child_lists(lambda: rng.randrange(256), pa.uint8(), 5),
        "fsl_dec": pa.FixedSizeListArray.from_arrays(
            col([v % 10**30 for v in ints * 3], pa.decimal128(38, 4)).slice(3, 2 * n), 2),
        "list_spans": masked_lists(
            lambda b, c, m: pa.ListArray.from_arrays(pa.array(b, pa.int32()), c, mask=m),
            lambda: rng.randrange(-2**31, 2**31), pa.int32(), 3),
        "llist_spans": masked_lists(
            lambda b, c, m: pa.LargeListArray.from_arrays(pa.array(b, pa.int64()), c, mask=m),
            lambda: rng.randrange(-2**63, 2**63), pa.int64(), 1),
        "fsl_spans": masked_lists(
            lambda b, c, m: pa.FixedSizeListArray.from_arrays(c.slice(0, 4 * n), 4, mask=m),
            lambda: rng.randrange(256), pa.uint8(), 7, sizes=(4,)),
        "texts": lists(lambda: text(rng)[:30], pa.list_(pa.string())),
        "struct": struct,
        # More fields than the block path reads up front: the per-value path.
        "wide": pa.StructArray.from_arrays([small.slice(k, n - 10) if k % 2 else words.slice(k, n - 10) for k in range(9)],
                                           names=[f"f{k}" for k in range(9)]),
        "map": col([[(f"k{k}", k * 3) for k in range(v % 4)] for v in ints], pa.map_(pa.string(), pa.int64())),
        "nested": col([[{"x": k, "y": [k] * (k % 3)} for k in range(v % 3)] for v in ints],
                      pa.list_(pa.struct([("x", pa.int64()), ("y", pa.list_(pa.int8()))]))),
        # Rare nulls: most 64-row runs are all valid although the column has a validity bitmap.
        "rare_nulls": pa.array(maybe_null(rng, [text(rng)[:14] for _ in range(n)], null_share / 20), pa.string()),
        "rare_null_f64": pa.array(maybe_null(rng, [v / 3 for v in ints], null_share / 20), pa.float64()),
        # Runs of 70 rows that are all null: 64-row runs without a valid row.
        "null_runs": pa.array([None if null_share and (i // 70) % 2 else v % 2**31 for i, v in enumerate(ints)],
                              pa.int32()),
    }


@pytest.mark.parametrize("null_share", [0.0, 0.2])
@pytest.mark.parametrize("seed", [1, 2])
def test_bulk_paths_match_the_cell_by_cell_paths(qv, qvtest, null_share, seed):
    rng = random.Random(seed)
    data = {name: array.slice(0, ROWS) for name, array in columns(rng, null_share).items()}
    table = pa.table(data)
    for offset, sizes in [(0, [ROWS]), (1, [63, 1, 130, 500]), (3, [7, 0, 64, 200, 420]), (65, [1] * 9 + [600])]:
        sliced = table.slice(offset)
        assert qv.fingerprint_arrow(rebatched(sliced, sizes)) == qvtest.fingerprint_v1_by_cell(sliced), offset
        assert qv.fingerprint_arrow(rebatched(sliced, sizes), "v2") == qvtest.fingerprint_v2_by_cell(sliced), offset
