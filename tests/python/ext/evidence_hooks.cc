// Hooks into the evidence reader and the evidence hash.
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "evidence/evidence.h"
#include "evidence/evidence_reader.h"
#include "evidence/partition_manifest.h"
#include "hooks.h"
#include "json/reader.h"
#include "python/json_to_python.h"

namespace qv::test {
namespace {

// read_evidence(text, form) -> (evidence dict, hash bytes): the record read from the text ("text") or from its
// parsed value ("value"), written back in its JSON form, and its evidence hash.
PyObject* read_evidence(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("read_evidence(text, form)");
    const std::string text = string_arg(args[0]);
    const std::string form = string_arg(args[1]);
    if (form != "text" && form != "value") throw std::invalid_argument("form must be text or value");
    const EvidenceV2 evidence = form == "text" ? read_evidence_text(text) : read_evidence_value(parse_json(text));
    const Digest32 hash = hash_evidence(evidence);
    PyObject* document = py::json_to_python(evidence_to_value(evidence));
    if (document == nullptr) return nullptr;
    return Py_BuildValue("(Ny#)", document, reinterpret_cast<const char*>(hash.data()),
                         static_cast<Py_ssize_t>(hash.size()));
  });
}
QV_TEST_HOOK("read_evidence", read_evidence);

uint64_t u64_member(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.is_object() ? object.find(name) : nullptr;
  if (member == nullptr || !member->is_number()) throw std::invalid_argument("missing number " + std::string(name));
  return std::stoull(std::string(member->number_text()));
}

// partition_manifest(records_json, global_result_digest, limits_json) -> manifest dict. Each record of the JSON
// array gives index, rows, fingerprint_digest (32 integers) and the three digest texts; it is sealed by
// digest_partition_result from a V2 fingerprint and the list is handed to build_partition_manifest.
PyObject* partition_manifest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 3) throw std::invalid_argument("partition_manifest(records_json, global, limits_json)");
    const JsonValue records = parse_json(string_arg(args[0]));
    const JsonValue limits_value = parse_json(string_arg(args[2]));
    std::vector<PartitionEvidence> sealed;
    for (const JsonValue& r : records.as_array()) {
      std::optional<DatasetFingerprint> slot = DatasetFingerprint{{}, u64_member(r, "rows"), FingerprintVersion::V2};
      const JsonValue::Items bytes = r.find("fingerprint_digest")->as_array();
      if (bytes.size() != slot->digest.size()) throw std::invalid_argument("fingerprint_digest needs 32 bytes");
      for (size_t i = 0; i < bytes.size(); ++i) slot->digest[i] = static_cast<uint8_t>(std::stoul(std::string(bytes[i].number_text())));
      sealed.push_back(digest_partition_result(u64_member(r, "index"), slot, std::string(r.find("schema_digest")->as_string()),
                                               std::string(r.find("contract_source_digest")->as_string()),
                                               std::string(r.find("compiled_plan_digest")->as_string())));
    }
    const ResourceLimits limits{u64_member(limits_value, "max_memory_bytes"), u64_member(limits_value, "max_temp_bytes"),
                                u64_member(limits_value, "max_output_records"), u64_member(limits_value, "max_samples")};
    return py::json_to_python(manifest_to_value(build_partition_manifest(std::move(sealed), string_arg(args[1]), limits)));
  });
}
QV_TEST_HOOK("partition_manifest", partition_manifest);

}  // namespace
}  // namespace qv::test
