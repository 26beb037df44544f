// The shared body of the single-stream checks: argument binding with the interpreter lock held, the native
// preparation (references, contract-source digest, parse, compile, the `threads` test) and the report's Python
// form. check_arrow, validate_arrow and validate_fast_arrow use all of it; the check with evidence binds and
// prepares the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow/stream_reader.h"
#include "execution/bound_datasets.h"
#include "execution/validation_report.h"
#include "execution/validation_run.h"
#include "plan/compiled_plan.h"
#include "python/py.h"
#include "python/stream_args.h"

namespace qv::py {

//! The converted arguments of a check, in signature order.
struct CheckCall {
  arrow::StreamReader source;
  std::string contract_json;
  std::optional<uint64_t> row_count_hint;
  ResourceLimits limits;
  std::optional<uint64_t> threads;  //!< only check_arrow and the check with evidence take it
  std::vector<NamedReader> references;
};

//! Binds and converts the arguments of `function` (the check_arrow parameters, without `threads` unless
//! `with_threads`). Needs the lock; a failure raises with the note naming the argument, releasing the streams
//! already imported.
CheckCall bind_check_call(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          bool with_threads);

//! Everything a run needs, prepared without the lock.
struct PreparedCheck {
  BoundDatasets bound;
  std::string contract_source_digest;
  CompiledPlan plan;
  RunOptions options;
};

//! Binds the references, digests, parses and compiles the contract against `schema` (the source's) and refuses
//! `threads` 0, in that order (so a contract error wins over the `threads` error). Takes the references out of
//! `call` (released here on failure); the caller takes `call.source` into its lock-free scope first, so that it
//! too is released without the lock. Must not touch Python objects.
PreparedCheck prepare_check(CheckCall& call, const SchemaRef& schema);

//! The report's JSON form with `contract_source_digest`, as a dict (needs the lock).
PyObject* report_to_python(const ValidationReport& report, const std::string& contract_source_digest);

}  // namespace qv::py
