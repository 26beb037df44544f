// Hooks into the diff rows: the key bytes, display key, packed values and row digest of every row of a stream.
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "diff/diff_row.h"
#include "diff/row_groups.h"
#include "hooks.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;
using py::Ref;

PyObject* bytes_of(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* row_tuple(const EncodedDiffRow& row, const Digest32& digest) {
  const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return Py_BuildValue("(NNNN)", bytes_of(row.key),
                       PyUnicode_FromStringAndSize(row.display.data(), static_cast<Py_ssize_t>(row.display.size())),
                       bytes_of(row.values), bytes_of(digest_bytes));
}

// diff_rows(stream, [key names], grouped) -> [(key bytes, display key, packed values, digest) per row]: built
// one row at a time, or (grouped) a group at a time as the diff reads its sides, the digest then hashed from
// the digest input written beside the values.
PyObject* diff_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 3) throw std::invalid_argument("diff_rows(stream, keys, grouped)");
    arrow::StreamReader reader = py::import_arrow_stream(args[0], "source");
    const std::vector<std::string> keys = py::extract_text_list(args[1], "keys");
    const bool grouped = PyObject_IsTrue(args[2]) == 1;
    DiffRowEncoder encoder(*reader.schema(), resolve_diff_key_columns(keys, *reader.schema()));
    Ref result = Ref::checked(PyList_New(0));
    const auto append = [&](const EncodedDiffRow& row, const Digest32& digest) {
      Ref item = Ref::checked(row_tuple(row, digest));
      if (PyList_Append(result.get(), item.get()) < 0) throw ErrorAlreadySet{};
    };
    if (grouped) {
      RowDigestInputs inputs;
      read_row_groups(reader, encoder, "schema changed", CancelFlag{}, &inputs, [](const EncodedDiffRow&, size_t) {},
                      [&](const RowGroup& group) {
                        for (size_t i = 0; i < group.size; ++i) {
                          append(group.rows[i], blake3_digest(std::string_view(inputs.bytes).substr(
                                                    inputs.offsets[i], inputs.sizes[i])));
                        }
                      });
      return result.release();
    }
    EncodedDiffRow row;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      encoder.set_batch(*batch);
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        encoder.encode(r, row);
        append(row, row.digest);
      }
    }
    return result.release();
  });
}
QV_TEST_HOOK("diff_rows", diff_rows);

}  // namespace
}  // namespace qv::test
