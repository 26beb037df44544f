// detect_leakage_arrow: the row overlap of a train and a test stream.
//
// Binds, imports `train` then `test`, takes `keys` and the limits with the interpreter lock held; the whole
// measurement, its argument-dependent refusals included, runs without the lock.
#include <utility>

#include "base/resource.h"
#include "leakage/leakage.h"
#include "python/binder.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"
#include "python/stream_args.h"

namespace qv::py {
namespace {

constexpr const char* kLeakageParameters[] = {"train",       "test", "keys", "max_samples", "max_memory_bytes",
                                              "max_temp_bytes"};

}  // namespace

PyObject* detect_leakage_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Signature signature{"detect_leakage_arrow", kLeakageParameters, 6, 3};
    PyObject* slots[6] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    arrow::StreamReader train = import_stream_argument(slots[0], "train");
    arrow::StreamReader test = import_stream_argument(slots[1], "test");
    LeakageOptions options;
    options.keys = extract_text_list(slots[2], "keys");
    options.max_samples = u64_argument(slots[3], "max_samples", 20);
    options.max_memory_bytes = u64_argument(slots[4], "max_memory_bytes", ResourceLimits{}.max_memory_bytes);
    options.max_temp_bytes = u64_argument(slots[5], "max_temp_bytes", ResourceLimits{}.max_temp_bytes);
    JsonValue document = without_gil([&] { return detect_leakage(std::move(train), std::move(test), options); });
    return json_to_python(std::move(document));
  });
}

}  // namespace qv::py
