// The contract-source digest: which contract a check ran with, as the caller wrote it.
//
// The text is read by parse_contract_document only to learn its version (a refused text fails here with the same
// error); the digest is then taken over the canonical JSON bytes of the parsed value as written, not of the typed
// contract, so whitespace, member order and number notation do not matter (1 and 1.0 digest alike) while an
// explicit default and an omitted member differ. BLAKE3 over the domain tag "quorvalent:contract-source:v1" or
// ":v2" with its terminating NUL, then the canonical bytes; the text is "qv-contract-v1:" or "qv-contract-v2:"
// and 64 lowercase hex digits.
//
// A value the canonical writer refuses (a number beyond the double range, which a bound may hold) fails with the
// InvalidContract variant holding the writer's message alone (code ContractInvalidJson, no path). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string digest_contract_source(std::string_view text);

}  // namespace qv
