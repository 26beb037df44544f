"""A plain Python model of the keyed diff, for the diff tests: rows as key bytes (from the independent encoding
model), display keys and encoded values; partitions from the blake3 package; the events of both strategies in
the order they are emitted; and the repeated key a diff names. Also the fixture that points a call's temporary
directory at one the test watches."""

import blake3
import pytest

import encoding_oracle as oracle


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """The system temporary directory of the call, watched to be empty afterwards."""
    spill = tmp_path / "spill"
    spill.mkdir()
    monkeypatch.setenv("TMPDIR", str(spill))
    return spill


def u64(n):
    return n.to_bytes(8, "little")


def int_key(value, position=0):
    """Key bytes of an Int64 key cell at `position`."""
    return u64(position) + u64(9) + b"\x04" + value.to_bytes(8, "little", signed=True)


def partition(key):
    return blake3.blake3(key).digest()[0] & 63


def model_rows(table, keys):
    """Per row: key bytes, display key (only str/int keys here), and the encoded values (None for a null)."""
    columns = [column.combine_chunks() for column in table.columns]
    names = table.schema.names
    rows = []
    for i in range(table.num_rows):
        key = b""
        shown = []
        for name in keys:
            position = names.index(name)
            enc = oracle.encode_cell(columns[position], i)
            key += u64(position) + u64(len(enc)) + enc
            value = columns[position][i].as_py()
            shown.append("<null>" if value is None else str(value))
        values = [oracle.encode_cell(c, i) if c[i].is_valid else None for c in columns]
        rows.append((key, "\x1f".join(shown), values))
    return rows


def model_diff(before, after, keys, partitioned):
    """The events in emission order: the in-memory strategy gives added and changed rows in key-byte order,
    then the removed; the partitioned one does so partition by partition, added and changed in `after` order."""
    names = before.schema.names
    old = {key: (display, values) for key, display, values in model_rows(before, keys)}
    new_rows = model_rows(after, keys)
    new_keys = {key for key, _, _ in new_rows}

    def event(key, display, values):
        if key not in old:
            return {"kind": "added", "key": display}
        if old[key][1] != values:
            columns = [n for n, a, b in zip(names, old[key][1], values) if a != b]
            return {"kind": "changed", "key": display, "columns": columns}
        return None

    lines = []
    for p in range(64) if partitioned else [None]:
        mine = [row for row in new_rows if p is None or partition(row[0]) == p]
        if not partitioned:
            mine.sort(key=lambda row: row[0])
        lines += [e for e in (event(*row) for row in mine) if e is not None]
        gone = sorted(k for k in old if k not in new_keys and (p is None or partition(k) == p))
        lines += [{"kind": "removed", "key": old[k][0]} for k in gone]
    return lines


def by_bytes(texts):
    return sorted(texts, key=lambda s: s.encode())


def check_result(result, expected, max_samples):
    """Counts and samples of a result against the model's events."""
    kinds = {kind: [e for e in expected if e["kind"] == kind] for kind in ("added", "removed", "changed")}
    assert [result[f"{kind}_count"] for kind in kinds] == [len(events) for events in kinds.values()]
    assert result["added_keys"] == by_bytes(e["key"] for e in kinds["added"])[:max_samples]
    assert result["removed_keys"] == by_bytes(e["key"] for e in kinds["removed"])[:max_samples]
    changed = sorted(kinds["changed"], key=lambda e: e["key"].encode())[:max_samples]
    assert result["changed"] == [{"key": e["key"], "columns": e["columns"]} for e in changed]
    total = sum(len(events) for events in kinds.values())
    assert result["truncated"] == any(len(events) > max_samples for events in kinds.values())
    return total


def first_repeat(keys, partitioned):
    """The key the diff names: the first repeat in stream order, partitioned within the first partition (in
    index order) that holds one."""
    groups = [keys]
    if partitioned:
        groups = [[k for k in keys if partition(int_key(k)) == p] for p in range(64)]
    for group in groups:
        for i, k in enumerate(group):
            if k in group[:i]:
                return k
    return None
