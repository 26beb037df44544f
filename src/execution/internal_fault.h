// The internal faults of rule execution: invariants that compilation and the batch schema check establish, so
// that breaking one is a bug, never a user error. They travel as std::logic_error, which the module boundary
// turns into its internal-failure exception.
#pragma once

#include <stdexcept>

namespace qv {

[[noreturn]] inline void bound_form_fault() {
  throw std::logic_error("internal error: entered unreachable code: bound type is fixed by contract compilation");
}
[[noreturn]] inline void kernel_type_fault() { throw std::logic_error("kernel is fixed from the compiled Arrow schema"); }

}  // namespace qv
