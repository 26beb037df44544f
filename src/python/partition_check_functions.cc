// check_partitions_arrow: a list of streams checked as the ordered partitions of one dataset against one
// contract, for one report over the whole dataset.
//
// The arguments are bound and the streams imported with the interpreter lock held; the references, the
// contract-source digest, the parse, the compile against the first partition's schema and the partitioned run
// (with its worker threads) run without it. Later partitions are held to the first one's schema by the run,
// before any batch is read.
#include <utility>
#include <vector>

#include "contract/contract_digest.h"
#include "contract/contract_document.h"
#include "execution/partitioned_run.h"
#include "python/binder.h"
#include "python/check_call.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/scalar_args.h"

namespace qv::py {
namespace {

constexpr const char* kPartitionCheckParameters[] = {
    "sources",     "contract_json", "max_memory_bytes", "max_temp_bytes", "max_output_records",
    "max_samples", "threads",       "references"};

struct PartitionCheckCall {
  std::vector<arrow::StreamReader> sources;
  std::string contract_json;
  ResourceLimits limits;
  std::optional<uint64_t> threads;
  std::vector<NamedReader> references;
};

PartitionCheckCall bind_partition_check(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature signature{"check_partitions_arrow", kPartitionCheckParameters, 8, 2};
  PyObject* slots[8] = {};
  bind_or_throw(signature, args, nargs, kwnames, slots);
  const ResourceLimits defaults;
  PartitionCheckCall call{extract_sources(slots[0]), text_argument(slots[1], "contract_json", ""), defaults,
                          std::nullopt, {}};
  call.limits.max_memory_bytes = u64_argument(slots[2], "max_memory_bytes", defaults.max_memory_bytes);
  call.limits.max_temp_bytes = u64_argument(slots[3], "max_temp_bytes", defaults.max_temp_bytes);
  call.limits.max_output_records = u64_argument(slots[4], "max_output_records", defaults.max_output_records);
  call.limits.max_samples = u64_argument(slots[5], "max_samples", defaults.max_samples);
  call.threads = optional_u64_argument(slots[6], "threads");
  call.references = extract_references(slots[7]);
  return call;
}

// Everything after the binding; needs no lock and touches no Python object.
std::pair<ValidationReport, std::string> run_partition_check(PartitionCheckCall& call) {
  std::vector<arrow::StreamReader> partitions = std::move(call.sources);
  BoundDatasets bound = bind_reference_datasets(std::move(call.references));
  if (partitions.empty()) throw EngineError::invalid_contract("At least one partition is required");
  std::string digest = digest_contract_source(call.contract_json);
  CompiledPlan plan;
  {
    const ContractDocument document = parse_contract_document(call.contract_json);
    plan = compile_contract(document, partitions.front().schema());
  }
  if (call.threads && *call.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
  RunOptions options;
  options.limits = call.limits;
  options.threads = call.threads.value_or(0);
  options.keep_state_in_memory = false;
  ValidationReport report =
      run_partitioned_validation(std::move(partitions), plan, options, std::move(bound));
  return {std::move(report), std::move(digest)};
}

}  // namespace

PyObject* check_partitions_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PartitionCheckCall call = bind_partition_check(args, nargs, kwnames);
    auto [report, digest] = without_gil([&] { return run_partition_check(call); });
    return report_to_python(report, digest);
  });
}

}  // namespace qv::py
