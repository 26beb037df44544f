"""An independent Python model of the canonical cell encoding, the V1 and V2 fingerprints and the V2 schema
digest, written from their byte layouts over pyarrow data and the `blake3` package. Tests compare the engine
against it; it is deliberately slow and simple."""

import struct
from decimal import Decimal

import blake3
import pyarrow as pa

T = pa.types


def u64(n):
    return struct.pack("<Q", n)


# ---- data type display text (only what the test tables use: ASCII names, no metadata on top-level fields)

def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def metadata_text(field):
    if not field.metadata:
        return ""
    items = sorted((k.decode(), v.decode()) for k, v in field.metadata.items())
    return ", metadata: {" + ", ".join(f"{quoted(k)}: {quoted(v)}" for k, v in items) + "}"


def member(field):
    return quoted(field.name) + ": " + ("" if field.nullable else "non-null ") + display(field.type) + metadata_text(field)


def element(field):
    naming = "" if field.name == "item" else f", field: '{field.name}'"
    return ("" if field.nullable else "non-null ") + display(field.type) + naming + metadata_text(field)


UNITS = {"s": "s", "ms": "ms", "us": "\u00b5s", "ns": "ns"}
SIMPLE = {
    pa.bool_(): "Boolean", pa.int8(): "Int8", pa.int16(): "Int16", pa.int32(): "Int32", pa.int64(): "Int64",
    pa.uint8(): "UInt8", pa.uint16(): "UInt16", pa.uint32(): "UInt32", pa.uint64(): "UInt64",
    pa.float16(): "Float16", pa.float32(): "Float32", pa.float64(): "Float64", pa.date32(): "Date32",
    pa.date64(): "Date64", pa.string(): "Utf8", pa.large_string(): "LargeUtf8", pa.string_view(): "Utf8View",
    pa.binary(): "Binary", pa.large_binary(): "LargeBinary", pa.binary_view(): "BinaryView", pa.null(): "Null",
}


def display(t):
    if t in SIMPLE:
        return SIMPLE[t]
    if T.is_timestamp(t):
        unit = UNITS[t.unit]
        return f"Timestamp({unit})" if t.tz is None else f"Timestamp({unit}, {quoted(t.tz)})"
    if T.is_decimal128(t):
        return f"Decimal128({t.precision}, {t.scale})"
    if T.is_large_list(t):
        return f"LargeList({element(t.value_field)})"
    if T.is_fixed_size_list(t):
        return f"FixedSizeList({t.list_size} x {element(t.value_field)})"
    if T.is_map(t):
        entries = pa.field("entries", pa.struct([t.key_field, t.item_field]), nullable=False)
        return f"Map({member(entries)}, {'sorted' if t.keys_sorted else 'unsorted'})"
    if T.is_list(t):
        return f"List({element(t.value_field)})"
    if T.is_struct(t):
        return "Struct(" + ", ".join(member(t.field(i)) for i in range(t.num_fields)) + ")"
    raise NotImplementedError(str(t))


# ---- canonical cell encoding

FIXED = [  # (predicate, tag, width, view type)
    (T.is_int8, 1, 1, pa.int8()), (T.is_int16, 2, 2, pa.int16()), (T.is_int32, 3, 4, pa.int32()),
    (T.is_int64, 4, 8, pa.int64()), (T.is_uint8, 5, 1, pa.uint8()), (T.is_uint16, 6, 2, pa.uint16()),
    (T.is_uint32, 7, 4, pa.uint32()), (T.is_uint64, 8, 8, pa.uint64()), (T.is_float32, 9, 4, pa.uint32()),
    (T.is_float64, 10, 8, pa.uint64()), (T.is_date32, 11, 4, pa.int32()), (T.is_date64, 12, 8, pa.int64()),
]
TIMESTAMP_TAG = {"s": 13, "ms": 14, "us": 15, "ns": 16}
BYTES_TAG = [(T.is_string, 19), (T.is_large_string, 20), (T.is_binary, 21), (T.is_large_binary, 22),
             (T.is_string_view, 28), (T.is_binary_view, 29)]


class Unsupported(Exception):
    pass


def fixed_payload(arr, i):
    """(tag, payload) of a non-null fixed-width or Boolean value, or None for other types."""
    t = arr.type
    for pred, tag, width, view in FIXED:
        if pred(t):
            value = arr.slice(i, 1).view(view)[0].as_py()
            return tag, value.to_bytes(width, "little", signed=view in (pa.int8(), pa.int16(), pa.int32(), pa.int64()))
    if T.is_timestamp(t):
        return TIMESTAMP_TAG[t.unit], struct.pack("<q", arr.slice(i, 1).view(pa.int64())[0].as_py())
    if T.is_decimal128(t):
        unscaled = int(arr[i].as_py().scaleb(t.scale))
        return 17, unscaled.to_bytes(16, "little", signed=True)
    if T.is_boolean(t):
        return 18, bytes([1 if arr[i].as_py() else 0])
    return None


def bytes_value(arr, i):
    """(tag, bytes) of a non-null string or binary value, or None."""
    for pred, tag in BYTES_TAG:
        if pred(arr.type):
            value = arr[i].as_py()
            return tag, value.encode() if isinstance(value, str) else value
    return None


def children_of(arr, i):
    """(tag, element arrays and indexes) of a non-null nested value, or None."""
    t = arr.type
    if T.is_map(t):
        entries = arr[i].values  # struct array of key, value
        return 27, [(entries, k) for k in range(len(entries))]
    if T.is_list(t) or T.is_large_list(t) or T.is_fixed_size_list(t):
        values = arr[i].values
        tag = 23 if T.is_list(t) else 24 if T.is_large_list(t) else 25
        return tag, [(values, k) for k in range(len(values))]
    if T.is_struct(t):
        fields = arr.flatten()
        return 26, [(f, i) for f in fields]
    return None


def encode_cell(arr, i):
    if not T.is_null(arr.type) and not arr[i].is_valid:
        return b"\x00"
    fixed = fixed_payload(arr, i)
    if fixed:
        return bytes([fixed[0]]) + fixed[1]
    raw = bytes_value(arr, i)
    if raw:
        return bytes([raw[0]]) + u64(len(raw[1])) + raw[1]
    nested = children_of(arr, i)
    if nested:
        tag, parts = nested
        out = bytes([tag]) + u64(len(parts))
        for child, k in parts:
            encoding = encode_cell(child, k)
            out += u64(len(encoding)) + encoding
        return out
    raise Unsupported(display(arr.type))


def encode_key_value(arr, i):
    if fixed_payload(arr, i) is None and bytes_value(arr, i) is None:
        raise Unsupported(display(arr.type))
    return encode_cell(arr, i)


# ---- fingerprints

def batches_of(data):
    if isinstance(data, pa.Table):
        return data.to_batches()
    return list(data)


def fingerprint_v1(schema, batches):
    h = blake3.blake3()
    h.update(b"qv-fp-v1\x00")
    for field in schema:
        text = display(field.type).encode()
        h.update(b"qv-schema-field-v1\x00" + u64(len(field.name.encode())) + field.name.encode())
        h.update(u64(len(text)) + text + bytes([1 if field.nullable else 0]))
    h.update(b"qv-fp-body-v1\x00")
    for batch in batches:
        for row in range(batch.num_rows):
            for c in range(batch.num_columns):
                encoding = encode_cell(batch.column(c), row)
                h.update(b"qv-cell-v1\x00" + u64(c) + u64(len(encoding)) + encoding)
    return "qv-fp-v1:" + h.hexdigest()


def field_record_v2(index, field):
    name = field.name.encode()
    out = b"qv-field-v2\x00" + u64(index) + u64(len(name)) + name + bytes([1 if field.nullable else 0]) + u64(0)
    return out + type_bytes_v2(field.type)


def type_bytes_v2(t):
    if T.is_timestamp(t):
        unit = {"s": 1, "ms": 2, "us": 3, "ns": 4}[t.unit]
        zone = b"\x00" if t.tz is None else b"\x01" + u64(len(t.tz.encode())) + t.tz.encode()
        return bytes([13, unit]) + zone
    if T.is_decimal128(t):
        return bytes([17, t.precision]) + struct.pack("<b", t.scale)
    if T.is_map(t):
        entries = pa.field("entries", pa.struct([t.key_field, t.item_field]), nullable=False)
        return bytes([27, 1 if t.keys_sorted else 0]) + field_record_v2(0, entries)
    if T.is_list(t):
        return b"\x17" + field_record_v2(0, t.value_field)
    if T.is_large_list(t):
        return b"\x18" + field_record_v2(0, t.value_field)
    if T.is_fixed_size_list(t):
        return b"\x19" + struct.pack("<i", t.list_size) + field_record_v2(0, t.value_field)
    if T.is_struct(t):
        return b"\x1a" + u64(t.num_fields) + b"".join(field_record_v2(i, t.field(i)) for i in range(t.num_fields))
    if T.is_boolean(t):
        return b"\x12"
    for pred, tag, _, _ in FIXED:
        if pred(t):
            return bytes([tag])
    for pred, tag in BYTES_TAG:
        if pred(t):
            return bytes([tag])
    raise Unsupported(display(t))


def schema_digest_v2(schema):
    record = b"qv-schema-v2\x00" + u64(0) + u64(len(schema))
    record += b"".join(field_record_v2(i, schema.field(i)) for i in range(len(schema)))
    return blake3.blake3(record).digest()


def value_bytes_v2(arr, i):
    if not arr[i].is_valid:
        return b"\x00"
    fixed = fixed_payload(arr, i)
    if fixed:
        return b"\x01" + fixed[1]
    raw = bytes_value(arr, i)
    if raw:
        return b"\x01" + u64(len(raw[1])) + raw[1]
    encoding = encode_cell(arr, i)
    return b"\x01" + u64(len(encoding)) + encoding


def fingerprint_v2(schema, batches):
    hashers = [blake3.blake3(b"qv-fp-v2-column\x00" + u64(c)) for c in range(len(schema))]
    rows = 0
    for batch in batches:
        rows += batch.num_rows
        for c in range(batch.num_columns):
            column = batch.column(c)
            hashers[c].update(b"".join(value_bytes_v2(column, i) for i in range(len(column))))
    record = b"qv-fp-v2\x00" + schema_digest_v2(schema) + u64(rows) + u64(len(schema))
    record += b"".join(u64(c) + h.digest() for c, h in enumerate(hashers))
    return "qv-fp-v2:" + blake3.blake3(record).hexdigest()
