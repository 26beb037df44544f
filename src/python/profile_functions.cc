// profile_arrow and suggest_arrow: the column profile and the draft contract of one Arrow stream.
//
// Both bind, import `source` and convert the other arguments in signature order with the interpreter lock
// held. The profile refuses a bad `distinct` mode before it lets the lock go; the suggestion checks its
// argument values inside the native work. The pass runs without the lock and the document is converted once.
#include <utility>

#include "python/binder.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"
#include "python/stream_args.h"
#include "scan/profile.h"
#include "scan/suggest.h"

namespace qv::py {
namespace {

constexpr uint64_t kDefaultMemory = ResourceLimits{}.max_memory_bytes;
constexpr uint64_t kDefaultTemp = ResourceLimits{}.max_temp_bytes;

constexpr const char* kProfileParameters[] = {"source", "distinct", "row_count_hint", "max_memory_bytes",
                                              "max_temp_bytes"};

constexpr const char* kSuggestParameters[] = {
    "source",          "infer_uniqueness", "infer_categories", "max_categories",
    "infer_required",  "infer_ranges",     "range_tolerance",  "infer_row_count",
    "row_count_hint",  "max_memory_bytes", "max_temp_bytes"};

}  // namespace

PyObject* profile_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Signature signature{"profile_arrow", kProfileParameters, 5, 1};
    PyObject* slots[5] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    arrow::StreamReader reader = import_stream_argument(slots[0], "source");
    const std::string distinct = text_argument(slots[1], "distinct", "none");
    ProfileOptions options;
    options.row_count_hint = optional_u64_argument(slots[2], "row_count_hint");
    options.max_memory_bytes = u64_argument(slots[3], "max_memory_bytes", kDefaultMemory);
    options.max_temp_bytes = u64_argument(slots[4], "max_temp_bytes", kDefaultTemp);
    options.distinct = parse_distinct_mode(distinct);
    JsonValue document =
        without_gil([&] { return profile_document(profile_stream(std::move(reader), options)); });
    return json_to_python(std::move(document));
  });
}

PyObject* suggest_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Signature signature{"suggest_arrow", kSuggestParameters, 11, 1};
    PyObject* slots[11] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    arrow::StreamReader reader = import_stream_argument(slots[0], "source");
    SuggestOptions options;
    options.infer_uniqueness = bool_argument(slots[1], "infer_uniqueness", false);
    options.infer_categories = bool_argument(slots[2], "infer_categories", false);
    options.max_categories = u64_argument(slots[3], "max_categories", 20);
    options.infer_required = bool_argument(slots[4], "infer_required", false);
    options.infer_ranges = bool_argument(slots[5], "infer_ranges", true);
    options.range_tolerance = float_argument(slots[6], "range_tolerance", 0.0);
    options.infer_row_count = bool_argument(slots[7], "infer_row_count", true);
    options.row_count_hint = optional_u64_argument(slots[8], "row_count_hint");
    options.limits.max_memory_bytes = u64_argument(slots[9], "max_memory_bytes", kDefaultMemory);
    options.limits.max_temp_bytes = u64_argument(slots[10], "max_temp_bytes", kDefaultTemp);
    JsonValue document = without_gil([&] { return suggest_stream(std::move(reader), options); });
    return json_to_python(std::move(document));
  });
}

}  // namespace qv::py
