// Hooks into the diff rows: the key bytes, display key, packed values and row digest of every row of a stream.
#include <optional>
#include <string>
#include <vector>

#include "diff/diff_row.h"
#include "hooks.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;
using py::Ref;

PyObject* bytes_of(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// diff_rows(stream, [key names]) -> [(key bytes, display key, packed values, digest) per row].
PyObject* diff_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("diff_rows(stream, keys)");
    arrow::StreamReader reader = py::import_arrow_stream(args[0], "source");
    const std::vector<std::string> keys = py::extract_text_list(args[1], "keys");
    DiffRowEncoder encoder(*reader.schema(), resolve_diff_key_columns(keys, *reader.schema()));
    Ref result = Ref::checked(PyList_New(0));
    EncodedDiffRow row;
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      encoder.set_batch(*batch);
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        encoder.encode(r, row);
        const std::string_view digest(reinterpret_cast<const char*>(row.digest.data()), row.digest.size());
        Ref item = Ref::checked(Py_BuildValue("(NNNN)", bytes_of(row.key),
                                              PyUnicode_FromStringAndSize(row.display.data(),
                                                                          static_cast<Py_ssize_t>(row.display.size())),
                                              bytes_of(row.values), bytes_of(digest)));
        if (PyList_Append(result.get(), item.get()) < 0) throw ErrorAlreadySet{};
      }
    }
    return result.release();
  });
}
QV_TEST_HOOK("diff_rows", diff_rows);

}  // namespace
}  // namespace qv::test
