// EvidenceV2: the evidence document "quorvalent.evidence.v2", which binds one validation result to the exact data
// (V2 fingerprint and row count), contract (source digest), compiled plan and schema it ran with, the engine, the
// limits of the run and the report it summarises (the four report digests of report_digests.h).
//
// Its JSON form (evidence_to_value) is an object of eight members, ordered by name at every level, integers in
// plain digits and the fingerprint digest as an array of 32 integers. The evidence hash (hash_evidence) is raw
// BLAKE3 over "quorvalent:evidence:v2", its NUL and the canonical bytes of that form, taken from the typed
// record, so two texts that read into one record hash alike.
//
// validate_evidence is the one consistency check of every producer and consumer; it runs fourteen checks in a
// fixed order and reports the first failure as InvalidReceipt. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fingerprint_version.h"
#include "base/resource.h"
#include "contract/typed_reader.h"
#include "hash/blake3.h"
#include "json/canonical.h"
#include "json/value.h"

namespace qv {

//! The document tag; its one name is "quorvalent.evidence.v2".
enum class EvidenceSchemaTag : uint8_t { V2 = 0 };

template <>
struct EnumNames<EvidenceSchemaTag> {
  static constexpr std::array<std::string_view, 1> names = {"quorvalent.evidence.v2"};
};
template <>
struct EnumNames<FingerprintVersion> {
  static constexpr std::array<std::string_view, 2> names = {"v1", "v2"};
};

struct DatasetEvidence {
  FingerprintVersion fingerprint_version = FingerprintVersion::V2;  //!< a valid document holds V2
  Digest32 fingerprint_digest{};  //!< the raw dataset fingerprint digest
  uint64_t rows = 0;              //!< rows the fingerprint covers
  bool operator==(const DatasetEvidence&) const = default;
};

struct EngineEvidence {
  std::string name;     //!< "quorvalent"
  std::string version;  //!< "0.7.2" from this engine; any text that is not all white space passes the checks
  bool operator==(const EngineEvidence&) const = default;
};

struct ExecutionEvidence {
  std::string operation;  //!< "check", the only operation of V2 evidence
  ResourceLimits resources;
  bool operator==(const ExecutionEvidence&) const = default;
};

//! valid, violation_count, output_records, truncated and the four report digest texts, in declared order.
using ResultEvidence = EvidenceResultFields;

struct EvidenceV2 {
  EvidenceSchemaTag schema = EvidenceSchemaTag::V2;
  DatasetEvidence dataset;
  std::string contract_source_digest;
  std::string compiled_plan_digest;
  std::string schema_digest;
  EngineEvidence engine;
  ExecutionEvidence execution;
  ResultEvidence result;
  bool operator==(const EvidenceV2&) const = default;
};

inline constexpr std::string_view kEvidenceEngineName = "quorvalent";
inline constexpr std::string_view kEvidenceOperation = "check";

//! The JSON form: an object of the eight members.
JsonValue evidence_to_value(const EvidenceV2& evidence);

//! Sets `fingerprint_version` ("v1" or "v2") and `fingerprint_digest` (an array of 32 integers) of an object.
void put_fingerprint_version(JsonValue& object, FingerprintVersion version);
void put_fingerprint_digest(JsonValue& object, const Digest32& digest);

//! BLAKE3("quorvalent:evidence:v2" NUL || canonical bytes of the document).
Digest32 hash_evidence(const EvidenceV2& evidence);

//! `evidence`: the document as a member of the innermost open object, in the form hash_evidence digests.
void canonical_evidence_field(CanonicalWriter& writer, const EvidenceV2& evidence);

//! The first failed check of the fourteen, as InvalidReceipt with its fixed message.
void validate_evidence(const EvidenceV2& evidence);

}  // namespace qv
