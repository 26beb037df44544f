// Hooks into the diff rows: the key bytes, display key and record of every row of a stream.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "diff/diff.h"
#include "diff/diff_row.h"
#include "diff/row_groups.h"
#include "hooks.h"
#include "python/json_to_python.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;
using py::Ref;

PyObject* bytes_of(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// diff_rows(stream, [key names], grouped) -> [(key bytes, display key, record) per row]: built one row at a
// time, or (grouped) a group at a time as the diff reads its sides; the display key is shown from the record.
PyObject* diff_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 3) throw std::invalid_argument("diff_rows(stream, keys, grouped)");
    arrow::StreamReader reader = py::import_arrow_stream(args[0], "source");
    const std::vector<std::string> keys = py::extract_text_list(args[1], "keys");
    const bool grouped = PyObject_IsTrue(args[2]) == 1;
    const DiffRowLayout layout(*reader.schema(), resolve_diff_key_columns(keys, *reader.schema()));
    DiffRowEncoder encoder(*reader.schema(), layout);
    Ref result = Ref::checked(PyList_New(0));
    const auto append = [&](std::string_view key_bytes, std::string_view record) {
      const std::string display = layout.display(read_record(record.data(), layout.keeps_display()));
      Ref item = Ref::checked(Py_BuildValue(
          "(NNN)", bytes_of(key_bytes),
          PyUnicode_FromStringAndSize(display.data(), static_cast<Py_ssize_t>(display.size())), bytes_of(record)));
      if (PyList_Append(result.get(), item.get()) < 0) throw ErrorAlreadySet{};
    };
    if (grouped) {
      read_row_groups(reader, encoder, "schema changed", CancelFlag{}, true, [&](const RowGroup& group) {
        for (size_t i = 0; i < group.size; ++i) append(group.key_bytes_of(i), group.record(i));
      });
      return result.release();
    }
    while (std::optional<arrow::RecordBatch> batch = reader.next()) {
      encoder.set_batch(*batch);
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        std::string record;
        std::string key_bytes;
        encoder.encode_row(r, record, &key_bytes);
        append(key_bytes, record);
      }
    }
    return result.release();
  });
}
QV_TEST_HOOK("diff_rows", diff_rows);

// diff_files(before, after, keys, max_memory_bytes, max_temp_bytes, max_samples, output_path, output_format,
// damage) -> (result, [(file name, size)]): diff_arrow partitioned as "auto" without hints does it, with the
// temporary files listed in the order they were created, at their sizes before the directory is removed. With
// damage = (k, offset), the byte at that offset of the k-th file created is changed after the first write that
// takes the file past it.
PyObject* diff_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 9) throw std::invalid_argument("diff_files: nine arguments");
    arrow::StreamReader before = py::import_arrow_stream(args[0], "before");
    arrow::StreamReader after = py::import_arrow_stream(args[1], "after");
    DiffRequest request;
    request.keys = py::extract_text_list(args[2], "keys");
    request.limits.max_memory_bytes = u64_arg(args[3]);
    request.limits.max_temp_bytes = u64_arg(args[4]);
    request.limits.max_samples = u64_arg(args[5]);
    if (args[6] != Py_None) {
      request.output = DiffOutputTarget{parse_diff_output_format(string_arg(args[7])), string_arg(args[6])};
    }
    std::optional<std::pair<uint64_t, uint64_t>> damage;
    if (args[8] != Py_None) {
      unsigned long long file = 0;
      unsigned long long offset = 0;
      if (!PyArg_ParseTuple(args[8], "KK", &file, &offset)) throw ErrorAlreadySet{};
      damage = std::make_pair(file, offset);
    }
    std::vector<std::string> created;  // paths, in the order of their first write
    std::vector<std::pair<std::string, uint64_t>> files;
    bool damaged = false;
    DiffSpillObserver observer;
    observer.written = [&](const std::string& path) {
      if (std::find(created.begin(), created.end(), path) == created.end()) created.push_back(path);
      if (!damage || damaged || damage->first >= created.size() || created[damage->first] != path) return;
      if (std::filesystem::file_size(path) <= damage->second) return;
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(damage->second));
      const int byte = file.get();
      file.seekp(static_cast<std::streamoff>(damage->second));
      file.put(static_cast<char>(byte ^ 0x40));
      damaged = true;
    };
    observer.ending = [&](const std::string&) {
      for (const std::string& path : created) {
        files.emplace_back(std::filesystem::path(path).filename().string(), std::filesystem::file_size(path));
      }
    };
    const CancelFlag cancel;
    JsonValue result = run_diff(std::move(before), std::move(after), request, cancel, &observer);
    Ref listed = Ref::checked(PyList_New(0));
    for (const auto& [name, size] : files) {
      Ref item = Ref::checked(Py_BuildValue("(sK)", name.c_str(), static_cast<unsigned long long>(size)));
      if (PyList_Append(listed.get(), item.get()) < 0) throw ErrorAlreadySet{};
    }
    return Py_BuildValue("(NN)", py::json_to_python(std::move(result)), listed.release());
  });
}
QV_TEST_HOOK("diff_files", diff_files);

}  // namespace
}  // namespace qv::test
