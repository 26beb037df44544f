// The schema digest and the compiled-plan digest: the texts that name what a check ran, carried by reports,
// partitioned runs and evidence.
//
// Both are unkeyed BLAKE3 over a byte stream that opens with a NUL-terminated domain tag and rests on the V2
// schema digest of the plan's whole schema. The plan stream covers max_findings, every kernel (typed bounds,
// pattern source, allowlist members in byte order, length limits), and for version 2 plans the row rules, the
// row-count range and the fourteen dataset-rule lists, so any change to what would be checked changes it, while
// the contract's spelling (key order, notation of equal bounds) does not. Encoding: u64 little-endian, texts as
// u64 length + bytes, flags and enumeration codes as one byte, optionals as 0 or 1 + value, floats as their bit
// patterns, i128 as 16 bytes little-endian.
//
// Pure functions; a plan may be digested from several threads at once. The only failure is the UnsupportedType
// of the V2 schema digest, passed on unchanged, so a plan that compiled may still fail to digest.
#pragma once

#include <string>

#include "plan/compiled_plan.h"

namespace qv {

//! "qv-schema-v1:" + 64 lowercase hex digits.
std::string digest_schema(const CompiledPlan& plan);

//! "qv-plan-v1:" or "qv-plan-v2:" (by is_v2) + 64 lowercase hex digits.
std::string digest_compiled_plan(const CompiledPlan& plan);

//! The byte stream that digest_compiled_plan hashes.
std::string compiled_plan_stream(const CompiledPlan& plan);

}  // namespace qv
