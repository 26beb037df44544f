// The strict reader of evidence documents and of resource limits, from JSON text or from a parsed value.
//
// Reading is purely structural (the forms of strict_reader.h): every declared member present, no other member,
// each of its declared JSON kind and range. Digest forms, the engine, the operation and the consistency of the
// result are left to validate_evidence, which callers run on the record afterwards. Since the evidence hash is
// taken from the record, two inputs that read alike (member order, whitespace, record form, tag form) hash alike.
//
// Refusals are EngineError::json (code QV_CONTRACT_INVALID_JSON) carrying the reader's text; from text it ends
// with " at line L column C", from a value it carries no position. Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "base/resource.h"
#include "evidence/evidence.h"
#include "json/value.h"

namespace qv {

template <class T>
class StrictRecord;

//! One JSON document (surrounded by whitespace at most) read as an EvidenceV2.
EvidenceV2 read_evidence_text(std::string_view text);
//! A parsed value read as an EvidenceV2; object members are visited in byte order of their names.
EvidenceV2 read_evidence_value(const JsonValue& value);
//! The declaration behind both evidence readers, for documents that carry an evidence record as a member.
const StrictRecord<EvidenceV2>& evidence_strict_record();
//! A parsed value read as ResourceLimits: exactly its four unsigned members.
ResourceLimits read_resource_limits_value(const JsonValue& value);

}  // namespace qv
