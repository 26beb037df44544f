// Hooks into the plan compiler: typed bounds, for checks against Python's exact integer arithmetic, and the
// digests of a compiled plan, for checks against a byte stream rebuilt in Python.
#include <stdexcept>
#include <string>

#include "hooks.h"
#include "contract/contract_document.h"
#include "plan/plan_digest.h"
#include "plan/typed_bound.h"
#include "python/stream_args.h"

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

// plan_digests(contract, data) -> (schema digest, plan digest): `contract` compiled against the schema of the
// Arrow stream `data` (any object with __arrow_c_stream__); compile and digest errors raise.
PyObject* plan_digests(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("plan_digests(contract, data)");
    const std::string contract = string_arg(args[0]);
    arrow::StreamReader reader = py::import_arrow_stream(args[1], "data");
    const CompiledPlan plan = compile_contract(parse_contract_document(contract), reader.schema());
    const std::string schema_text = digest_schema(plan);
    const std::string plan_text = digest_compiled_plan(plan);
    return Py_BuildValue("(s#s#)", schema_text.data(), static_cast<Py_ssize_t>(schema_text.size()), plan_text.data(),
                         static_cast<Py_ssize_t>(plan_text.size()));
  });
}
QV_TEST_HOOK("plan_digests", plan_digests);

}  // namespace
}  // namespace qv::test
