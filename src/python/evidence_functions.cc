// check_with_evidence_arrow and assemble_evidence_unchecked_arrow: a check that also returns its evidence, and
// evidence for a report produced elsewhere.
//
// The check with evidence is check_arrow with the V2 fingerprint folded into the same run, so the data is read
// once; its report is the one check_arrow returns, and the evidence carries that report's digests. Arguments
// are bound with the interpreter lock held; all native work runs without it.
#include <utility>

#include "evidence/build_evidence.h"
#include "evidence/report_digests.h"
#include "python/binder.h"
#include "python/check_call.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"
#include "python/stream_args.h"

namespace qv::py {
namespace {

constexpr const char* kAssembleParameters[] = {"source", "contract_json", "report_json"};

}  // namespace

PyObject* check_with_evidence_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    CheckCall call = bind_check_call("check_with_evidence_arrow", args, nargs, kwnames, /*with_threads=*/true);
    JsonValue result = without_gil([&] {
      // Taken into this scope so that the streams are released without the lock on every path.
      arrow::StreamReader source = std::move(call.source);
      PreparedCheck prepared = prepare_check(call, source.schema());
      RunResult run = run_validation(std::move(source), prepared.plan, prepared.options,
                                     /*want_fingerprint=*/true, std::move(prepared.bound));
      if (!run.fingerprint.has_value()) throw EngineError::invalid_receipt("V2 fingerprint state was not created");
      JsonValue report = report_to_value(run.report);
      if (!report.is_object()) throw report_not_object_error();
      report.set("contract_source_digest", JsonValue::string(prepared.contract_source_digest));
      const EvidenceV2 evidence =
          build_evidence(run.report, report, *run.fingerprint, std::move(prepared.contract_source_digest));
      JsonValue out = JsonValue::object();
      out.set("evidence", evidence_to_value(evidence));
      out.set("report", std::move(report));
      return out;
    });
    return json_to_python(std::move(result));
  });
}

PyObject* assemble_evidence_unchecked_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const Signature signature{"assemble_evidence_unchecked_arrow", kAssembleParameters, 3, 3};
    PyObject* slots[3] = {};
    bind_or_throw(signature, args, nargs, kwnames, slots);
    arrow::StreamReader source = import_stream_argument(slots[0], "source");
    const std::string contract_json = text_argument(slots[1], "contract_json", "");
    const std::string report_json = text_argument(slots[2], "report_json", "");
    JsonValue evidence = without_gil([&] {
      arrow::StreamReader reader = std::move(source);
      return evidence_to_value(assemble_evidence(std::move(reader), contract_json, report_json));
    });
    return json_to_python(std::move(evidence));
  });
}

}  // namespace qv::py
