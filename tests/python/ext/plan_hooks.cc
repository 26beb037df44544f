// Hooks into the plan compiler's typed bounds, for checks against Python's exact integer arithmetic.
#include <stdexcept>
#include <string>

#include "hooks.h"
#include "plan/typed_bound.h"

namespace qv::test {
namespace {

arrow::DataType temporal_type(const std::string& name) {
  arrow::DataType type;
  if (name == "date32") {
    type.id = arrow::TypeId::Date32;
  } else if (name == "date64") {
    type.id = arrow::TypeId::Date64;
  } else {
    type.id = arrow::TypeId::Timestamp;
    if (name == "s") type.time_unit = arrow::TimeUnit::Second;
    else if (name == "ms") type.time_unit = arrow::TimeUnit::Millisecond;
    else if (name == "us") type.time_unit = arrow::TimeUnit::Microsecond;
    else if (name == "ns") type.time_unit = arrow::TimeUnit::Nanosecond;
    else throw std::invalid_argument("unknown type " + name);
  }
  return type;
}

// temporal_bound(text, type) -> int: the typed bound of a date ("date32", "date64") or timestamp ("s", "ms",
// "us", "ns") column; a refusal raises the engine's exception.
PyObject* temporal_bound(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("temporal_bound(text, type)");
    const CompiledBound bound =
        parse_typed_bound(string_arg(args[0]), temporal_type(string_arg(args[1])), "$.columns.t.min");
    const int64_t value = std::holds_alternative<TimestampBound>(bound.value)
                              ? std::get<TimestampBound>(bound.value).ticks
                              : std::get<int64_t>(bound.value);
    return PyLong_FromLongLong(value);
  });
}
QV_TEST_HOOK("temporal_bound", temporal_bound);

}  // namespace
}  // namespace qv::test
