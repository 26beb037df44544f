// check_partitions_with_fault(fault, index, *args, **kwargs): check_partitions_arrow with a partition worker
// made to fault, or a worker spawn made to fail, during the call. fault is "logic", "memory" or "spawn".
#include <stdexcept>
#include <string>

#include "execution/partitioned_run.h"
#include "hooks.h"
#include "python/functions.h"

namespace qv::test {
namespace {

PartitionFault fault_named(const std::string& name) {
  if (name == "logic") return PartitionFault::WorkerLogicError;
  if (name == "memory") return PartitionFault::WorkerOutOfMemory;
  if (name == "spawn") return PartitionFault::SpawnFails;
  throw std::invalid_argument("unknown fault " + name);
}

PyObject* check_partitions_with_fault(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PartitionFault fault = PartitionFault::None;
  uint64_t index = 0;
  PyObject* failed = py::guarded([&]() -> PyObject* {
    if (nargs < 2) throw std::invalid_argument("check_partitions_with_fault needs a fault and an index");
    fault = fault_named(string_arg(args[0]));
    index = u64_arg(args[1]);
    Py_RETURN_NONE;
  });
  if (failed == nullptr) return nullptr;
  Py_DECREF(failed);
  set_partition_fault(fault, index);
  PyObject* result = py::check_partitions_arrow(module, args + 2, nargs - 2, kwnames);
  set_partition_fault(PartitionFault::None, 0);
  return result;
}
QV_TEST_HOOK("check_partitions_with_fault", check_partitions_with_fault);

}  // namespace
}  // namespace qv::test
