/*
 * Parses the text and runs the whole contract read, so that a refused contract gets no digest,
 * then hashes a version tag followed by the canonical bytes of the raw JSON value.
 */
#include "contract/contract_digest.h"

#include "contract/contract_document.h"
#include "hash/blake3.h"
#include "json/canonical.h"

namespace qv {

std::string digest_contract_source(std::string_view text) {
  JsonValue value = parse_contract_json(text);
  const bool v1 = read_contract_document(value).is_v1();
  std::string bytes;
  try {
    bytes = canonical_json_bytes(value);
  } catch (const EngineError& error) {
    if (error.variant() != ErrorVariant::Json) throw;
    throw EngineError::invalid_contract(error.text());
  }
  // The domain tag includes its terminating NUL byte.
  constexpr std::string_view kTagV1("quorvalent:contract-source:v1\0", 30);
  // The explicit length 30 counts 29 visible characters and the NUL; without it the view would end
  // before the NUL.
  constexpr std::string_view kTagV2("quorvalent:contract-source:v2\0", 30);
  Blake3Hasher hasher;
  hasher.update(v1 ? kTagV1 : kTagV2);
  hasher.update(bytes);
  return std::string(v1 ? "qv-contract-v1:" : "qv-contract-v2:") + hex_lower(hasher.finalize());
}

}  // namespace qv
