// ReferenceResult: what one reference rule reports besides its findings, one entry of the report's
// `references` (in compiled rule order).
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct ReferenceResult {
  std::string name;                   //!< the rule's name
  std::string reference;              //!< the binding name of the dataset it checks against
  std::string reference_fingerprint;  //!< "qv-fp-v2:" + 64 hex digits of the whole reference stream
  uint64_t reference_rows = 0;        //!< every row of the reference stream, null keys included
  uint64_t reference_distinct_keys = 0;
  uint64_t checked_distinct_keys = 0;
  uint64_t missing_distinct_keys = 0;  //!< distinct checked keys absent from the reference keys
};

}  // namespace qv
