"""Column profiles and draft contracts: profile_arrow and suggest_arrow with exact distinct counts against Polars
(one thread) computing the same figures over the same Arrow data, for one or more builds side by side.

Run after the test command has installed the module, or with build directories that hold _quorvalent (the test
command's build/cpp; each --build is loaded into this process under its name):
    POLARS_MAX_THREADS=1 .venv/bin/python bench/bench_profile.py [--rows 10000000] [--lineitem-rows 6001215]
        [--repeat 3] [--only NAME] [--build before=DIR --build after=DIR]
Data: four columns of --rows rows in batches of 65,536: a random Int64, a random Float64, a Utf8 of 4 values and
a Utf8 of random integers below --rows written as text (about 63% of the rows distinct); and a table shaped as
the order lines of the usual decision-support benchmark (sparse order keys, part and supplier keys, line
numbers, decimal quantities and prices, dates, flags of a few texts, comments of four words). Cases:
profile_arrow with distinct="exact" under the default limits (512 MiB of memory, 4 GiB of temporary storage)
without and with row_count_hint, under 128 and 64 MiB (where the distinct values no longer fit and spill: what a
table of three or six times the rows meets under the default), the same over the two numeric columns alone;
suggest_arrow with infer_uniqueness and infer_categories over the four columns (without and with the hint) and
over the order lines; profile_arrow with distinct="none" for the cost of the pass itself. Polars converts the
table (pl.from_arrow, timed) and computes per column its null and non-null counts, the exact number of distinct
non-null values and, for the numeric columns, min and max; for the order lines also the sorted distinct texts of
a column of at most 20 (the categories a draft allows). Times are CPU seconds of the process (time.process_time,
which counts the kernel's work for the spill files too); every side runs once per round, --repeat rounds, and
the medians are compared. Prints per case and build our median and the ratio Polars / ours (above 1: we are
faster), and checks that every side found the same figures.
"""
import argparse
import importlib.util
import os
import random
import statistics
import sys
import time

os.environ.setdefault("POLARS_MAX_THREADS", "1")

import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

BATCH_ROWS = 65536
NUMERIC = ("id", "amount")
MAX_CATEGORIES = 20  # suggest_arrow's default


def random_int64(rows):
    return pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(os.urandom(8 * rows))])


def table(rows):
    ids = random_int64(rows)
    below = pc.abs(pc.remainder(random_int64(rows), pa.scalar(rows, pa.int64())))
    return pa.table({
        "id": ids,
        "amount": pc.divide(pc.cast(pc.bit_wise_and(ids, 2**52 - 1), pa.float64()), 1024.0),
        "state": pc.take(pa.array(["new", "open", "closed", "archived"]), pc.bit_wise_and(ids, 3)),
        "code": pc.cast(below, pa.string()),
    })


WORDS = ("furiously sly final pending regular ironic express bold even quick careful blithely slyly fluffily "
         "deposits requests accounts packages instructions theodolites foxes ideas pinto beans dependencies "
         "platelets asymptotes courts dolphins multipliers warthogs frets attainments above according across "
         "after against along among around before behind beneath beside between beyond during except inside "
         "near outside over past since through toward under until upon within without wake sleep nag haggle "
         "boost integrate cajole detect doze engage grow hang kindle lose maintain mold poach print serve").split()


def below(rows, n, base=0):
    """Random integers in [base, base + n)."""
    words = pa.Array.from_buffers(pa.uint32(), rows, [None, pa.py_buffer(os.urandom(4 * rows))])
    return pc.add(pc.cast(pc.remainder(words, pa.scalar(n, pa.uint32())), pa.int64()), base)


def cents(values):
    """Non-negative int64 values as decimal128(15, 2) numbers of that many cents."""
    low = pc.cast(values, pa.int64()).buffers()[1].to_pybytes()
    raw = bytearray(16 * len(values))
    for k in range(8):  # the unscaled value's low 8 bytes; its high 8 stay zero
        raw[k::16] = low[k::8]
    return pa.Array.from_buffers(pa.decimal128(15, 2), len(values), [None, pa.py_buffer(raw)])


def lineitem(rows, seed=1):
    rng = random.Random(seed)
    counts, total = [], 0  # lines per order, 1 to 7
    while total < rows:
        counts.append(min(rng.randint(1, 7), rows - total))
        total += counts[-1]
    order = pa.array([i for i, c in enumerate(counts) for _ in range(c)], pa.int64())
    parts = below(rows, 200000, 1)
    quantity = below(rows, 50, 1)
    # A part's retail price in cents, as that generator makes it.
    price = pc.add(pc.add(90000, pc.remainder(pc.divide(parts, 10), 20001)),
                   pc.multiply(pc.remainder(parts, 1000), 100))
    ship = below(rows, 2526, 8036)  # days since 1970: 1992 to 1998
    vocabulary = pa.array(WORDS)

    def date(days):
        return pc.cast(pc.cast(days, pa.int32()), pa.date32())

    def pick(texts):
        return pc.take(pa.array(texts), below(rows, len(texts)))

    return pa.table({
        # Keys used 8 in every 32, as the generator of that benchmark leaves them.
        "l_orderkey": pc.add(pc.add(pc.multiply(pc.divide(order, 8), 32), pc.bit_wise_and(order, 7)), 1),
        "l_partkey": parts,
        "l_suppkey": below(rows, 10000, 1),
        "l_linenumber": pa.array([k + 1 for c in counts for k in range(c)], pa.int32()),
        "l_quantity": cents(pc.multiply(quantity, 100)),
        "l_extendedprice": cents(pc.multiply(price, quantity)),
        "l_discount": cents(below(rows, 11)),
        "l_tax": cents(below(rows, 9)),
        "l_returnflag": pick(["R", "A", "N"]),
        "l_linestatus": pick(["O", "F"]),
        "l_shipdate": date(ship),
        "l_commitdate": date(pc.add(ship, below(rows, 61, -30))),
        "l_receiptdate": date(pc.add(ship, below(rows, 30, 1))),
        "l_shipinstruct": pick(["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"]),
        "l_shipmode": pick(["REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"]),
        "l_comment": pc.binary_join_element_wise(*[pc.take(vocabulary, below(rows, len(WORDS))) for _ in range(4)],
                                                 " "),
    })


def polars_figures(data):
    """Per column (null count, non-null count, distinct non-null values, min, max or None, categories or None)."""
    frame = pl.from_arrow(data)
    exprs = []
    for name, dtype in zip(frame.columns, frame.dtypes):
        col = pl.col(name)
        exprs += [col.null_count().alias(f"{name}/nulls"), col.count().alias(f"{name}/values"),
                  col.drop_nulls().n_unique().alias(f"{name}/distinct")]
        if dtype.is_integer() or dtype.is_float():
            exprs += [col.min().alias(f"{name}/min"), col.max().alias(f"{name}/max")]
    row = frame.select(exprs).row(0, named=True)
    figures = []
    for name, dtype in zip(frame.columns, frame.dtypes):
        categories = None
        if dtype == pl.String and row[f"{name}/distinct"] <= MAX_CATEGORIES:
            categories = sorted(frame[name].drop_nulls().unique().to_list())
        figures.append((row[f"{name}/nulls"], row[f"{name}/values"], row[f"{name}/distinct"], row.get(f"{name}/min"),
                        row.get(f"{name}/max"), categories))
    return figures


def profile_figures(qv, data, **kwargs):
    result = qv.profile_arrow(data.to_reader(max_chunksize=BATCH_ROWS), **kwargs)
    return [(c["null_count"], c["non_null_count"], c["distinct_count"], c["min"], c["max"]) for c in result["columns"]]


def profile_view(figures, exact):
    """The Polars figures as the profile shows them: extremes as the nearest doubles."""
    return [(nulls, values, distinct if exact else None, None if lo is None else float(lo),
             None if hi is None else float(hi)) for nulls, values, distinct, lo, hi, _ in figures]


def suggest_figures(qv, data, **kwargs):
    """What the draft shows of the same figures: not_null, uniqueness, the extremes of numbers as bounds and the
    categories it allows; and the columns whose bounds it leaves out as monotonic."""
    draft = qv.suggest_arrow(data.to_reader(max_chunksize=BATCH_ROWS), infer_uniqueness=True, infer_categories=True,
                             **kwargs)
    unique = draft["dataset_rules"].get("distinct_ratio", {})
    monotonic = {item["column"] for item in draft["suggested_from"].get("review", [])
                 if item["reason"] == "monotonic_range_omitted"}
    return {name: (rule.get("not_null", False), name in unique, rule.get("min"), rule.get("max"), rule.get("allowed"))
            for name, rule in draft["columns"].items()}, monotonic


def suggest_view(figures, names, monotonic):
    """The Polars figures as the draft shows them."""
    view = {}
    for name, (nulls, values, distinct, lo, hi, categories) in zip(names, figures):
        bounded = name not in monotonic
        view[name] = (nulls == 0 and values > 0, distinct == nulls + values, lo if bounded else None,
                      hi if bounded else None, categories)
    return view, monotonic


def load_build(name, directory):
    """The _quorvalent module of a build directory, loaded under its own name beside any other build."""
    paths = [f for f in os.listdir(directory) if f.startswith("_quorvalent") and f.endswith(".so")]
    if len(paths) != 1:
        raise SystemExit(f"{directory}: expected one _quorvalent*.so, found {paths}")
    spec = importlib.util.spec_from_file_location("_quorvalent", os.path.join(directory, paths[0]))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules.pop("_quorvalent", None)
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--lineitem-rows", type=int, default=6_001_215)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", help="run only the cases whose name contains this text")
    parser.add_argument("--build", action="append", metavar="NAME=DIR",
                        help="a build directory holding _quorvalent; repeat to compare builds (default: the "
                             "installed module)")
    args = parser.parse_args()
    if args.build:
        builds = [(name, load_build(name, directory)) for name, directory in (b.split("=", 1) for b in args.build)]
    else:
        import _quorvalent

        builds = [("ours", _quorvalent)]
    data = {"four": table(args.rows)}
    data["numeric"] = data["four"].select(list(NUMERIC))
    hint = {"row_count_hint": args.rows}
    mib = 1 << 20
    # (name, data, kind, call of a module)
    cases = [
        ("profile exact", "four", "profile", lambda qv: profile_figures(qv, data["four"], distinct="exact")),
        ("profile exact, hint", "four", "profile",
         lambda qv: profile_figures(qv, data["four"], distinct="exact", **hint)),
        ("profile exact, 128 MiB (spills)", "four", "profile",
         lambda qv: profile_figures(qv, data["four"], distinct="exact", max_memory_bytes=128 * mib)),
        ("profile exact, 64 MiB (spills)", "four", "profile",
         lambda qv: profile_figures(qv, data["four"], distinct="exact", max_memory_bytes=64 * mib)),
        ("profile exact, numeric", "numeric", "profile",
         lambda qv: profile_figures(qv, data["numeric"], distinct="exact")),
        ("profile exact, numeric, 128 MiB", "numeric", "profile",
         lambda qv: profile_figures(qv, data["numeric"], distinct="exact", max_memory_bytes=128 * mib)),
        ("suggest unique+categories", "four", "suggest", lambda qv: suggest_figures(qv, data["four"])),
        ("suggest unique+categories, hint", "four", "suggest", lambda qv: suggest_figures(qv, data["four"], **hint)),
        ("suggest order lines", "lineitem", "suggest", lambda qv: suggest_figures(qv, data["lineitem"])),
        ("profile none (the pass)", "four", "none", lambda qv: profile_figures(qv, data["four"], distinct="none")),
    ]
    if args.only:
        cases = [case for case in cases if args.only in case[0]]
    if any(case[1] == "lineitem" for case in cases):
        data["lineitem"] = lineitem(args.lineitem_rows)
    used = sorted({case[1] for case in cases})
    print(f"{args.rows:,} rows x 4 columns (order lines: {args.lineitem_rows:,} rows x 16) in batches of "
          f"{BATCH_ROWS:,}, one thread; builds: {', '.join(name for name, _ in builds)}")

    def timed(run):
        start = time.process_time()
        result = run()
        return time.process_time() - start, result

    theirs = {key: [] for key in used}
    ours = {(case[0], name): [] for case in cases for name, _ in builds}
    for _ in range(args.repeat):
        expected = {}
        for key in used:
            seconds, expected[key] = timed(lambda: polars_figures(data[key]))
            theirs[key].append(seconds)
        for name, key, kind, call in cases:
            for build, module in builds:
                seconds, got = timed(lambda: call(module))
                ours[(name, build)].append(seconds)
                if kind == "suggest":
                    assert got == suggest_view(expected[key], data[key].column_names, got[1]), (name, build, got)
                else:
                    assert got == profile_view(expected[key], kind == "profile"), (name, build, got)
    for key in used:
        label = f"polars over {key} (from_arrow, counts, n_unique, ...)"
        print(f"  {label:<56} {statistics.median(theirs[key]):6.2f} s")
    for name, key, _, _ in cases:
        polars_s = statistics.median(theirs[key])
        cells = []
        for build, _ in builds:
            seconds = statistics.median(ours[(name, build)])
            cells.append(f"{build} {seconds:6.2f} s ({polars_s / seconds:4.2f})")
        print(f"  {name:<56} {'  '.join(cells)}")
    print("  (in parentheses: polars / ours)")


if __name__ == "__main__":
    main()
