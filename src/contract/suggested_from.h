// The `suggested_from` provenance block of a version 2 contract, written by the contract suggestion into its
// drafts: engine version, dataset fingerprint, rows observed, whether uniqueness was inferred, review items.
//
// The values are accepted as they are; nothing is compared with the data or the engine. `review` may be absent
// (empty list) but not null. Readers throw ReaderError; pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace qv {

struct SuggestedReviewAst {
  std::string column;
  std::string reason;
  bool operator==(const SuggestedReviewAst&) const = default;
};

struct SuggestedFromAst {
  std::string quorvalent_version;
  std::string dataset_fingerprint;
  uint64_t rows_observed = 0;
  bool uniqueness_inferred = false;
  std::vector<SuggestedReviewAst> review;
  bool operator==(const SuggestedFromAst&) const = default;
};

//! null gives no block; an object or array gives the block ("struct SuggestedFromAst" in messages).
std::optional<SuggestedFromAst> read_suggested_from(const JsonValue& value);

//! The `review` list ("a sequence"; each item "struct SuggestedReviewAst").
std::vector<SuggestedReviewAst> read_suggested_review_list(const JsonValue& value);

}  // namespace qv
