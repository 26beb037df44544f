// Hooks into leakage detection: which side outgrew memory and moved into its exact store.
#include <string>
#include <utility>
#include <vector>

#include "hooks.h"
#include "leakage/leakage.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

// leakage_sides(train, test, [keys], max_memory_bytes) -> (train in its store, test in its store).
PyObject* leakage_sides(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 4) throw std::invalid_argument("leakage_sides(train, test, keys, max_memory_bytes)");
    arrow::StreamReader train = py::import_arrow_stream(args[0], "train");
    arrow::StreamReader test = py::import_arrow_stream(args[1], "test");
    LeakageOptions options;
    options.keys = py::extract_text_list(args[2], "keys");
    options.max_memory_bytes = u64_arg(args[3]);
    const LeakageMeasurement measured = measure_leakage(std::move(train), std::move(test), options);
    return Py_BuildValue("(OO)", measured.train_in_store ? Py_True : Py_False,
                         measured.test_in_store ? Py_True : Py_False);
  });
}
QV_TEST_HOOK("leakage_sides", leakage_sides);

}  // namespace
}  // namespace qv::test
