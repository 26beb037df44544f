/*
 * Turns the caller's list of named streams into a map, refusing repeated names.
 */
#include "execution/bound_datasets.h"

namespace qv {

BoundDatasets bind_reference_datasets(std::vector<std::pair<std::string, arrow::StreamReader>>&& pairs) {
  // Taken into a local so that the throw below also releases streams not yet moved.
  std::vector<std::pair<std::string, arrow::StreamReader>> owned = std::move(pairs);
  BoundDatasets bound;
  for (auto& [name, reader] : owned) {
    if (!bound.try_emplace(name, std::move(reader)).second) {
      throw EngineError::contract(ErrorCode::ReferenceUnbound,
                                  "Reference dataset `" + name + "` was bound more than once");
    }
  }
  return bound;
}

}  // namespace qv
