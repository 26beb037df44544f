// check_arrow, validate_arrow, validate_fast_arrow and benchmark_check_arrow: one stream checked against a
// contract, end to end.
//
// Arguments are bound and converted in signature order with the interpreter lock held (the source stream
// first, the references last). Everything native (binding the references, the contract-source digest, parsing,
// compiling and the validation run) runs without the lock, and the report or the error is converted once the
// lock is held again. The streams are released on every path, also without the lock.
#include <chrono>
#include <utility>

#include "contract/contract_digest.h"
#include "contract/contract_document.h"
#include "python/binder.h"
#include "python/check_call.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"

namespace qv::py {
namespace {

// bind_check_call reads its slots by position in this list, so `threads` is slot 7 and
// `references` slot 8; reordering the names means renumbering the slots there.
constexpr const char* kCheckParameters[] = {"source",         "contract_json",      "row_count_hint",
                                            "max_memory_bytes", "max_temp_bytes", "max_output_records",
                                            "max_samples",    "threads",            "references"};
// The first seven names match kCheckParameters, so slots 0 to 6 mean the same in both; without
// `threads`, `references` moves up to slot 7.
constexpr const char* kValidateParameters[] = {"source",         "contract_json",      "row_count_hint",
                                               "max_memory_bytes", "max_temp_bytes", "max_output_records",
                                               "max_samples",    "references"};
constexpr const char* kBenchmarkParameters[] = {"source", "contract_json", "row_count_hint", "max_memory_bytes",
                                                "max_temp_bytes"};

PyObject* run_check(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    bool with_threads) {
  CheckCall call = bind_check_call(function, args, nargs, kwnames, with_threads);
  auto [report, digest] = without_gil([&] {
    // Taken into this scope so that the streams are released without the lock on every path.
    arrow::StreamReader source = std::move(call.source);
    // The schema is read from `source` here, so the stream may be moved into the run only after
    // the plan has been compiled.
    PreparedCheck prepared = prepare_check(call, source.schema());
    // Only `bound` is moved out of `prepared`; the plan and options stay in place, and the digest
    // is still needed for the return value.
    RunResult result = run_validation(std::move(source), prepared.plan, prepared.options,
                                      /*want_fingerprint=*/false, std::move(prepared.bound));
    // Report and digest are moved out as a pair because the rest of the run's state ends with this
    // scope, before any Python object is built.
    return std::pair{std::move(result.report), std::move(prepared.contract_source_digest)};
  });
  return report_to_python(report, digest);
}

// Nanoseconds from `start` to `end`: 0 when the timer stepped back, 2^64 - 1 at most.
uint64_t elapsed_ns(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  // Without this test a negative count would wrap in the unsigned cast below, so that -1 ns would
  // read as 2^64 - 1.
  if (end <= start) return 0;
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<uint64_t>(ticks);
}

}  // namespace

CheckCall bind_check_call(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          bool with_threads) {
  // Selects the parameter list and its length together; `slots` is sized for the longer list, and
  // its ninth entry stays null when `threads` is not taken. The 2 makes `source` and
  // `contract_json` required.
  const size_t count = with_threads ? 9 : 8;
  const Signature signature{function, with_threads ? kCheckParameters : kValidateParameters, count, 2};
  PyObject* slots[9] = {};
  bind_or_throw(signature, args, nargs, kwnames, slots);
  const ResourceLimits defaults;
  // Braced initialisation evaluates left to right, so the stream is imported before the contract
  // text and the hint are converted, which keeps errors in signature order.
  CheckCall call{import_stream_argument(slots[0], "source"), text_argument(slots[1], "contract_json", ""),
                 optional_u64_argument(slots[2], "row_count_hint"), defaults, std::nullopt, {}};
  call.limits.max_memory_bytes = u64_argument(slots[3], "max_memory_bytes", defaults.max_memory_bytes);
  call.limits.max_temp_bytes = u64_argument(slots[4], "max_temp_bytes", defaults.max_temp_bytes);
  call.limits.max_output_records = u64_argument(slots[5], "max_output_records", defaults.max_output_records);
  call.limits.max_samples = u64_argument(slots[6], "max_samples", defaults.max_samples);
  // For the functions without `threads` the field stays empty, so prepare_check skips its zero
  // test and passes 0 on.
  if (with_threads) call.threads = optional_u64_argument(slots[7], "threads");
  call.references = extract_references(slots[with_threads ? 8 : 7]);
  return call;
}

PreparedCheck prepare_check(CheckCall& call, const SchemaRef& schema) {
  // Done first, so a failure among the references is reported ahead of any contract error.
  BoundDatasets bound = bind_reference_datasets(std::move(call.references));
  // Computed from the contract text as it was passed in, before parsing, not from the parsed
  // document.
  std::string digest = digest_contract_source(call.contract_json);
  CompiledPlan plan;
  {
    // The document lives only inside this block, so the plan must not keep pointers or views into
    // it.
    const ContractDocument document = parse_contract_document(call.contract_json);
    plan = compile_contract(document, schema);
  }
  // An explicit 0 is refused because 0 is what the options carry when `threads` is omitted:
  // omitted gives 0, 4 gives 4, and 0 never reaches the run.
  if (call.threads && *call.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
  RunOptions options;
  options.row_count_hint = call.row_count_hint;
  options.limits = call.limits;
  options.threads = call.threads.value_or(0);
  options.keep_state_in_memory = false;
  return PreparedCheck{std::move(bound), std::move(digest), std::move(plan), std::move(options)};
}

PyObject* report_to_python(const ValidationReport& report, const std::string& contract_source_digest) {
  JsonValue value = report_to_value(report);
  // Added to the JSON value before conversion, so the digest appears as an ordinary key of the
  // resulting dict.
  value.set("contract_source_digest", JsonValue::string(contract_source_digest));
  return json_to_python(std::move(value));
}

PyObject* check_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return run_check("check_arrow", args, nargs, kwnames, /*with_threads=*/true); });
}

PyObject* validate_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // With `with_threads` false, a `threads` keyword is refused by the binder as an unexpected
  // argument.
  return guarded([&] { return run_check("validate_arrow", args, nargs, kwnames, /*with_threads=*/false); });
}

PyObject* validate_fast_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Runs exactly as validate_arrow does; only the function name in the binder's error texts
  // differs.
  return guarded([&] { return run_check("validate_fast_arrow", args, nargs, kwnames, /*with_threads=*/false); });
}

// Times the validation run alone and returns `native_elapsed_ns` beside the report. It does its
// own binding and preparation instead of using run_check, and it takes neither `threads` nor
// `references`, so the run gets an empty BoundDatasets.
PyObject* benchmark_check_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const Signature signature{"benchmark_check_arrow", kBenchmarkParameters, 5, 2};
    PyObject* slots[5] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    arrow::StreamReader source = import_stream_argument(slots[0], "source");
    const std::string contract_json = text_argument(slots[1], "contract_json", "");
    RunOptions options;
    options.row_count_hint = optional_u64_argument(slots[2], "row_count_hint");
    // The current limit serves as the fallback and is read before the assignment replaces it, so
    // an omitted argument keeps the default.
    options.limits.max_memory_bytes = u64_argument(slots[3], "max_memory_bytes", options.limits.max_memory_bytes);
    options.limits.max_temp_bytes = u64_argument(slots[4], "max_temp_bytes", options.limits.max_temp_bytes);
    // Both output limits are fixed here, since the parameter list gives callers no way to set
    // them.
    options.limits.max_output_records = 100000;
    options.limits.max_samples = 100;
    JsonValue result = without_gil([&] {
      arrow::StreamReader reader = std::move(source);
      CompiledPlan plan;
      {
        // Parsing and compiling finish before the clock starts, so their cost stays out of the
        // measurement.
        const ContractDocument document = parse_contract_document(contract_json);
        plan = compile_contract(document, reader.schema());
      }
      const auto start = std::chrono::steady_clock::now();
      RunResult run = run_validation(std::move(reader), plan, options, /*want_fingerprint=*/false, BoundDatasets{});
      // Read before the report is turned into JSON, so that conversion is not counted either.
      const auto end = std::chrono::steady_clock::now();
      JsonValue value = JsonValue::object();
      value.set("native_elapsed_ns", JsonValue::number(elapsed_ns(start, end)));
      value.set("report", report_to_value(run.report));
      return value;
    });
    // Building Python objects needs the interpreter lock, so this waits until the lock-free scope
    // has returned.
    return json_to_python(std::move(result));
  });
}

}  // namespace qv::py
