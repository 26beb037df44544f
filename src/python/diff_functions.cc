// diff_arrow: the keyed row diff of two Arrow streams.
//
// The arguments are bound and checked with the interpreter lock held, in this order: the call's shape, the
// two streams, `keys`, the limits and hints, the texts; then the spill policy, and the output format and the
// kind of file at the output path only when one is given. The diff itself, reading both streams included, runs
// without the lock.
#include <string>
#include <utility>

#include "base/cancel.h"
#include "diff/diff.h"
#include "python/binder.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"
#include "python/stream_args.h"

namespace qv::py {
namespace {

constexpr const char* kParameters[] = {
    "before",         "after",         "keys",           "max_memory_bytes",      "max_temp_bytes",
    "max_output_records", "max_samples", "output_path",  "output_format",         "before_row_count_hint",
    "after_row_count_hint", "input_bytes_hint", "spill",
};

}  // namespace

PyObject* diff_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Signature signature{"diff_arrow", kParameters, 13, 3};
    PyObject* slots[13] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    arrow::StreamReader before = import_stream_argument(slots[0], "before");
    arrow::StreamReader after = import_stream_argument(slots[1], "after");
    DiffRequest request;
    request.keys = extract_text_list(slots[2], "keys");
    const ResourceLimits defaults;
    request.limits.max_memory_bytes = u64_argument(slots[3], "max_memory_bytes", defaults.max_memory_bytes);
    request.limits.max_temp_bytes = u64_argument(slots[4], "max_temp_bytes", defaults.max_temp_bytes);
    request.limits.max_output_records = u64_argument(slots[5], "max_output_records", defaults.max_output_records);
    request.limits.max_samples = u64_argument(slots[6], "max_samples", defaults.max_samples);
    std::optional<std::string> output_path = optional_text_argument(slots[7], "output_path");
    const std::string output_format = text_argument(slots[8], "output_format", "jsonl");
    request.hints.before_rows = optional_u64_argument(slots[9], "before_row_count_hint");
    request.hints.after_rows = optional_u64_argument(slots[10], "after_row_count_hint");
    request.hints.input_bytes = optional_u64_argument(slots[11], "input_bytes_hint");
    const std::string spill = text_argument(slots[12], "spill", "auto");

    request.spill = parse_spill_policy(spill);
    if (output_path) {
      request.output = DiffOutputTarget{parse_diff_output_format(output_format), std::move(*output_path)};
      check_diff_output_target(request.output->path);
    }
    const CancelFlag cancel;
    JsonValue result = without_gil([&] { return run_diff(std::move(before), std::move(after), request, cancel); });
    return json_to_python(std::move(result));
  });
}

}  // namespace qv::py
