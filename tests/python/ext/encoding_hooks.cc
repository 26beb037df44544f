// Hooks into the canonical encodings and the fingerprint states: cell encodings and row keys of every cell of a
// stream, the V2 schema digest, the cell-by-cell V1 and V2 paths, and fingerprints fed from the batches of other
// streams (for the incremental and the schema-change paths).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arrow/display_text.h"
#include "base/byte_order.h"
#include "encoding/cell_encoding.h"
#include "encoding/fingerprint_v1.h"
#include "encoding/fingerprint_v2.h"
#include "encoding/row_key.h"
#include "encoding/schema_digest_v2.h"
#include "hooks.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;
using py::Ref;

PyObject* bytes_object(const std::string& bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

void append(PyObject* list, PyObject* item) {
  Ref owned = Ref::checked(item);
  if (PyList_Append(list, owned.get()) < 0) throw ErrorAlreadySet{};
}

arrow::StreamReader stream_arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t index) {
  if (nargs <= index) throw std::invalid_argument("missing stream argument");
  return py::import_arrow_stream(args[index], "source");
}

// encode_cells(stream) -> [[bytes per row] per column], over all batches.
PyObject* encode_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    arrow::StreamReader reader = stream_arg(args, nargs, 0);
    const size_t columns = reader.schema()->fields.size();
    Ref result = Ref::checked(PyList_New(0));
    for (size_t c = 0; c < columns; ++c) append(result.get(), PyList_New(0));
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      for (size_t c = 0; c < columns; ++c) {
        const arrow::ArrayView column = batch->column(static_cast<int64_t>(c));
        for (int64_t row = 0; row < column.length(); ++row) {
          append(PyList_GetItem(result.get(), static_cast<Py_ssize_t>(c)), bytes_object(encode_cell(column, row)));
        }
      }
    }
    return result.release();
  });
}
QV_TEST_HOOK("encode_cells", encode_cells);

// encode_row_keys(stream, [key column indexes]) -> [bytes or None per row], over all batches.
PyObject* encode_row_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    arrow::StreamReader reader = stream_arg(args, nargs, 0);
    std::vector<size_t> keys;
    if (nargs < 2) throw std::invalid_argument("missing key columns");
    for (Py_ssize_t k = 0; k < PyList_Size(args[1]); ++k) {
      keys.push_back(PyLong_AsSize_t(PyList_GetItem(args[1], k)));
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
    }
    Ref result = Ref::checked(PyList_New(0));
    std::string key;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      std::vector<arrow::ArrayView> columns;
      for (int64_t c = 0; c < batch->num_columns(); ++c) columns.push_back(batch->column(c));
      for (int64_t row = 0; row < batch->num_rows(); ++row) {
        if (encode_row_key(columns, keys, row, key)) {
          append(result.get(), bytes_object(key));
        } else {
          append(result.get(), Py_NewRef(Py_None));
        }
      }
    }
    return result.release();
  });
}
QV_TEST_HOOK("encode_row_keys", encode_row_keys);

// schema_digest_v2(stream) -> bytes: the V2 digest of the stream's schema.
PyObject* schema_digest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    const Digest32 digest = schema_digest_v2(*stream_arg(args, nargs, 0).schema());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest.data()), digest.size());
  });
}
QV_TEST_HOOK("schema_digest_v2", schema_digest);

// fingerprint_v1_by_cell(stream) -> text: start_fingerprint_v1, then hash_cell_v1 for every cell.
PyObject* fingerprint_v1_by_cell(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    arrow::StreamReader reader = stream_arg(args, nargs, 0);
    Blake3Hasher hasher = start_fingerprint_v1(*reader.schema());
    uint64_t rows = 0;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      for (int64_t row = 0; row < batch->num_rows(); ++row) {
        for (int64_t c = 0; c < batch->num_columns(); ++c) hash_cell_v1(hasher, c, batch->column(c), row);
      }
      rows += batch->num_rows();
    }
    const std::string text = format_fingerprint({hasher.finalize(), rows, FingerprintVersion::V1});
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}
QV_TEST_HOOK("fingerprint_v1_by_cell", fingerprint_v1_by_cell);

// fingerprint_v2_by_cell(stream) -> text: the V2 fingerprint from encode_cell, one cell and one plain hasher
// update at a time, with the final record of the documented layout: the reference for the bulk column paths.
PyObject* fingerprint_v2_by_cell(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    arrow::StreamReader reader = stream_arg(args, nargs, 0);
    const arrow::Schema& schema = *reader.schema();
    std::vector<Blake3Hasher> hashers(schema.fields.size());
    for (size_t c = 0; c < hashers.size(); ++c) {
      hashers[c].update("qv-fp-v2-column", 16);
      uint8_t index[8];
      store_u64(index, c);
      hashers[c].update(index, 8);
    }
    uint64_t rows = 0;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      for (int64_t c = 0; c < batch->num_columns(); ++c) {
        for (int64_t row = 0; row < batch->num_rows(); ++row) {
          const std::string cell = encode_cell(batch->column(c), row);
          Blake3Hasher& hasher = hashers[static_cast<size_t>(c)];
          const uint8_t first = static_cast<uint8_t>(cell[0]);
          if (first == 0) {
            hasher.update(cell.data(), 1);
            continue;
          }
          hasher.update("\1", 1);
          if (first >= 23 && first <= 27) {  // nested: length and the tagged encoding
            uint8_t length[8];
            store_u64(length, cell.size());
            hasher.update(length, 8);
            hasher.update(cell);
          } else {  // leaves: the payload without its tag
            hasher.update(cell.data() + 1, cell.size() - 1);
          }
        }
      }
      rows += static_cast<uint64_t>(batch->num_rows());
    }
    std::string record("qv-fp-v2", 9);
    const Digest32 schema_digest = schema_digest_v2(schema);
    record.append(reinterpret_cast<const char*>(schema_digest.data()), schema_digest.size());
    append_u64(record, rows);
    append_u64(record, hashers.size());
    for (size_t c = 0; c < hashers.size(); ++c) {
      append_u64(record, c);
      const Digest32 digest = hashers[c].finalize();
      record.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    const std::string text = format_fingerprint({blake3_digest(record), rows, FingerprintVersion::V2});
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}
QV_TEST_HOOK("fingerprint_v2_by_cell", fingerprint_v2_by_cell);

// fingerprint_fed(version, schema_stream, *batch_streams) -> (text, rows): a state made for the first stream's
// schema and fed the batches of every stream in order (the first one's included).
PyObject* fingerprint_fed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs < 2) throw std::invalid_argument("expected a version and streams");
    const bool v2 = string_arg(args[0]) == "v2";
    std::vector<arrow::StreamReader> readers;
    for (Py_ssize_t k = 1; k < nargs; ++k) readers.push_back(stream_arg(args, nargs, k));
    const arrow::Schema& schema = *readers.front().schema();
    DatasetFingerprint fingerprint;
    if (v2) {
      FingerprintStateV2 state = start_fingerprint_v2(schema);
      for (arrow::StreamReader& reader : readers) {
        while (std::optional<arrow::RecordBatch> batch = reader.next()) fingerprint_batch_v2(state, *batch);
      }
      fingerprint = finish_fingerprint_v2(std::move(state));
    } else {
      FingerprintStateV1 state(schema);
      for (arrow::StreamReader& reader : readers) {
        while (std::optional<arrow::RecordBatch> batch = reader.next()) state.add_batch(*batch);
      }
      fingerprint = state.finish();
    }
    const std::string text = format_fingerprint(fingerprint);
    return Py_BuildValue("(s#K)", text.data(), static_cast<Py_ssize_t>(text.size()),
                         static_cast<unsigned long long>(fingerprint.rows));
  });
}
QV_TEST_HOOK("fingerprint_fed", fingerprint_fed);

// canonical_stream_bytes(stream, version) -> bytes, for the benchmark's ceiling: V1, the whole byte stream the
// fingerprint hashes; V2, the column hashers' streams one after the other. Built cell by cell from encode_cell
// and the documented layouts, slowly, in memory.
PyObject* canonical_stream_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    arrow::StreamReader reader = stream_arg(args, nargs, 0);
    const bool v2 = nargs > 1 && string_arg(args[1]) == "v2";
    const arrow::Schema& schema = *reader.schema();
    const auto tag = [](std::string& out, const char* text) { out.append(text, std::strlen(text) + 1); };
    const auto text = [](std::string& out, const std::string& bytes) {
      append_u64(out, bytes.size());
      out += bytes;
    };
    std::string out;
    std::vector<std::string> columns(schema.fields.size());
    if (!v2) {
      tag(out, "qv-fp-v1");
      for (const arrow::Field& field : schema.fields) {
        tag(out, "qv-schema-field-v1");
        text(out, field.name);
        text(out, arrow::display_text(field.type));
        out.push_back(field.nullable ? '\1' : '\0');
      }
      tag(out, "qv-fp-body-v1");
    } else {
      for (size_t c = 0; c < columns.size(); ++c) {
        tag(columns[c], "qv-fp-v2-column");
        append_u64(columns[c], c);
      }
    }
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      for (int64_t row = 0; row < batch->num_rows(); ++row) {
        for (int64_t c = 0; c < batch->num_columns(); ++c) {
          const std::string cell = encode_cell(batch->column(c), row);
          if (!v2) {
            tag(out, "qv-cell-v1");
            append_u64(out, static_cast<uint64_t>(c));
            text(out, cell);
            continue;
          }
          std::string& column = columns[static_cast<size_t>(c)];
          const uint8_t first = static_cast<uint8_t>(cell[0]);
          if (first == 0) {
            column.push_back('\0');
          } else if (first >= 23 && first <= 27) {  // nested: length and the tagged encoding
            column.push_back('\1');
            text(column, cell);
          } else {  // leaves: the payload without its tag
            column.push_back('\1');
            column.append(cell, 1);
          }
        }
      }
    }
    for (const std::string& column : columns) out += column;
    return bytes_object(out);
  });
}
QV_TEST_HOOK("canonical_stream_bytes", canonical_stream_bytes);

}  // namespace
}  // namespace qv::test
