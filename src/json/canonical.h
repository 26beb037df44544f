// Canonical JSON: the one byte form of a document behind every digest and signature.
//
// No whitespace; object members ordered by the UTF-16 code units of their names (shorter prefix first); every
// number converted to the nearest double and written in the ECMAScript Number-to-String form; strings escaped
// minimally (\" \\ \b \t \n \f \r, other controls as \u00xx with lowercase hex, everything else as its UTF-8
// bytes); arrays in their order.
//
// Two roads give the same bytes: canonical_json_bytes writes a JsonValue, and the event functions below write a
// typed record member by member without building a JsonValue first. Both drive one CanonicalWriter, which holds
// every open object as a set of written members until it closes (memory proportional to the document, which
// suits the reports, evidence and payloads written this way). Within one object a member whose name equals an
// earlier one is dropped: the first written stays. A JsonValue's object, whose names are unique and in byte
// order, is written as it stands when that order is the canonical one (no name holds a code point from U+E000
// up), which spares the set.
//
// Failures throw EngineError::json(message) without a position: "NaN and +/-Infinity are not permitted in JSON"
// for a number that is not a finite double (a text such as 1e400 included), "Invalid UTF8 sequence" for a
// member name or string that is not well-formed UTF-8, and the "end_object... called before ..." sentences for
// unbalanced events (a programming error). The writer stops at the first failure; the state is then unusable.
//
// Digest texts: a versioned prefix followed by 64 lowercase hexadecimal digits of BLAKE3(domain || canonical
// bytes), the domain being a tag followed by its terminating NUL byte, so a tag never runs on into the document.
//
// A CanonicalWriter belongs to one document and one thread; the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fingerprint_version.h"
#include "base/resource.h"
#include "hash/blake3.h"
#include "json/value.h"

namespace qv {

class CanonicalWriter {
 public:
  CanonicalWriter() { output_.reserve(128); }
  CanonicalWriter(const CanonicalWriter&) = delete;
  CanonicalWriter& operator=(const CanonicalWriter&) = delete;

  //! The finished document. Every object and array must be closed.
  std::string take_bytes();

  //! Where the next bytes go: the value of the innermost open member, else the document itself.
  std::string& sink() { return open_members_.empty() ? output_ : open_members_.back().text; }

 private:
  struct OpenObject {
    std::map<std::u16string, std::string> members;  // sort key -> `"name":value`
    size_t open_members_below = 0;                  // open_members_ size when the object began
  };
  struct OpenMember {
    std::u16string sort_key;
    std::string text;  // `"name":` and then the value as it is written
  };

  std::string output_;
  std::vector<OpenObject> objects_;
  std::vector<OpenMember> open_members_;

  friend void canonical_begin_map(CanonicalWriter&);
  friend void canonical_object_key(CanonicalWriter&, std::string_view);
  friend void canonical_object_value_end(CanonicalWriter&);
  friend void canonical_end_map(CanonicalWriter&);
};

// --- Events ---------------------------------------------------------------------------------------------------

//! Opens an object.
void canonical_begin_map(CanonicalWriter& writer);
//! Opens a member of the innermost object; its value follows, then canonical_object_value_end.
void canonical_object_key(CanonicalWriter& writer, std::string_view name);
//! Closes the open member and files it under its name (dropped if the object already has that name).
void canonical_object_value_end(CanonicalWriter& writer);
//! Closes the innermost object, writing its members in UTF-16 order of their names.
void canonical_end_map(CanonicalWriter& writer);
void canonical_begin_array(CanonicalWriter& writer);
//! Separates two elements of an array.
void canonical_comma(CanonicalWriter& writer);
void canonical_end_array(CanonicalWriter& writer);

void canonical_write_null(CanonicalWriter& writer);
void canonical_write_bool(CanonicalWriter& writer, bool value);
void canonical_write_str(CanonicalWriter& writer, std::string_view text);
//! An unsigned integer as the nearest double (integers above 2^53 lose precision).
void canonical_write_u64(CanonicalWriter& writer, uint64_t value);
//! A number from its decimal text, as the nearest double.
void canonical_write_number_text(CanonicalWriter& writer, std::string_view text);
//! A whole JSON value (walked with an explicit stack, so any depth is fine).
void canonical_write_value(CanonicalWriter& writer, const JsonValue& value);

//! Appends `text` as a canonical JSON string (quotes and minimal escapes); Json "Invalid UTF8 sequence" for
//! text that is not well-formed UTF-8.
void append_canonical_string(std::string& out, std::string_view text);
//! The byte length append_canonical_string writes for well-formed `text`, quotes included.
uint64_t canonical_string_length(std::string_view text);

//! The canonical bytes of a JSON value.
std::string canonical_json_bytes(const JsonValue& value);
//! The same bytes for a document that is signed or digested: a refusal of the writer becomes InvalidReceipt
//! carrying the writer's message.
std::string canonical_receipt_bytes(const JsonValue& value);

// --- Typed member writers: each writes one member into the innermost open object -------------------------------

void canonical_str_field(CanonicalWriter& writer, std::string_view name, std::string_view text);
void canonical_u64_field(CanonicalWriter& writer, std::string_view name, uint64_t value);
void canonical_bool_field(CanonicalWriter& writer, std::string_view name, bool value);
//! A 32-byte digest as an array of 32 numbers (0 to 255) in byte order.
void canonical_digest_field(CanonicalWriter& writer, std::string_view name, const Digest32& digest);
//! `report`: a validation report written canonically.
void canonical_report_field(CanonicalWriter& writer, const JsonValue& report);
//! `fingerprint_version`: "v1" or "v2".
void canonical_fingerprint_version_field(CanonicalWriter& writer, FingerprintVersion version);
//! `schema`: "quorvalent.evidence.v2".
void canonical_schema_field(CanonicalWriter& writer);
//! `engine`: {name, version}.
void canonical_engine_field(CanonicalWriter& writer, std::string_view name, std::string_view version);
//! `dataset`: {fingerprint_version, fingerprint_digest, rows}.
void canonical_dataset_field(CanonicalWriter& writer, FingerprintVersion version,
                             const Digest32& fingerprint_digest, uint64_t rows);
//! `resources`: {max_memory_bytes, max_temp_bytes, max_output_records, max_samples}.
void canonical_resources_field(CanonicalWriter& writer, const ResourceLimits& limits);
//! `execution`: {operation, resources}.
void canonical_execution_field(CanonicalWriter& writer, std::string_view operation, const ResourceLimits& limits);

//! The members of the `result` object of an evidence document.
struct EvidenceResultFields {
  bool valid = false;
  uint64_t violation_count = 0;
  uint64_t output_records = 0;
  bool truncated = false;
  std::string result_digest;
  std::string report_digest;
  std::string findings_digest;
  std::string metrics_digest;
  bool operator==(const EvidenceResultFields&) const = default;
};
//! `result`: the eight members of EvidenceResultFields.
void canonical_result_field(CanonicalWriter& writer, const EvidenceResultFields& result);

//! The content of an evidence document.
struct EvidenceHeadFields {
  FingerprintVersion fingerprint_version = FingerprintVersion::V2;
  Digest32 fingerprint_digest{};
  uint64_t rows = 0;
  std::string contract_source_digest;
  std::string compiled_plan_digest;
  std::string schema_digest;
  std::string engine_name;
  std::string engine_version;
  std::string operation;
  ResourceLimits resources;
  EvidenceResultFields result;
};
//! The evidence members (schema, dataset, contract_source_digest, compiled_plan_digest, schema_digest, engine,
//! execution, result) into the innermost open object, as the evidence hash writes them at the top level.
void canonical_evidence_members(CanonicalWriter& writer, const EvidenceHeadFields& head);
//! `evidence`: the evidence document as an object member.
void canonical_evidence_head(CanonicalWriter& writer, const EvidenceHeadFields& head);

// --- Digest texts -----------------------------------------------------------------------------------------------

//! A digest text's prefix and its domain: the tag together with its NUL byte.
struct DigestDomain {
  std::string_view prefix;
  std::string_view domain;
};
//! The tag of a string literal with the literal's own terminating NUL included.
template <size_t N>
constexpr std::string_view tag_with_nul(const char (&tag)[N]) {
  return {tag, N};
}
inline constexpr DigestDomain kReportDigest{"qv-report-v1:", tag_with_nul("quorvalent:validation-report:v1")};
inline constexpr DigestDomain kResultDigest{"qv-result-v1:", tag_with_nul("quorvalent:validation-result:v1")};
inline constexpr DigestDomain kFindingsDigest{"qv-findings-v1:", tag_with_nul("quorvalent:validation-findings:v1")};
inline constexpr DigestDomain kMetricsDigest{"qv-metrics-v1:", tag_with_nul("quorvalent:validation-metrics:v1")};

//! `prefix` and the hex BLAKE3 digest of `domain` followed by `canonical` (bytes already in canonical form).
//! `domain` must end with its NUL byte; anything else is a programming error (std::logic_error).
std::string digest_canonical_bytes(std::string_view prefix, std::string_view domain, std::string_view canonical);

//! The digest text of a JSON value's canonical bytes. A value the canonical writer refuses fails with
//! InvalidReceipt carrying the writer's message.
std::string digest_canonical_json(std::string_view prefix, std::string_view domain, const JsonValue& value);
inline std::string digest_canonical_json(const DigestDomain& kind, const JsonValue& value) {
  return digest_canonical_json(kind.prefix, kind.domain, value);
}

// --- JSON values under construction ----------------------------------------------------------------------------

//! Sets the member `resources` of a JSON object: the four limits as integers with their exact digits.
void put_resource_limits(JsonValue& object, const ResourceLimits& limits);

}  // namespace qv
